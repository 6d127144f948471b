// ipv6_limits (Linux): runs a program as on a machine whose IPv6 is limited,
// through a seccomp filter that holds for the program and whatever it
// starts; all else runs as usual.
//   ipv6_limits none PROGRAM [ARG ...]
//       no IPv6: every socket(AF_INET6, ...) fails with EAFNOSUPPORT, as on
//       a kernel built or booted without IPv6
//   ipv6_limits v6only PROGRAM [ARG ...]
//       no dual-stack sockets: setting IPV6_V6ONLY fails with ENOPROTOOPT,
//       so IPv6 sockets take IPv6 clients only (as on systems that do not
//       let an IPv6 socket take IPv4 clients)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#define IPV6_LIMITS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define IPV6_LIMITS_ARCH AUDIT_ARCH_AARCH64
#else
#error "ipv6_limits: no seccomp architecture value for this machine"
#endif

namespace {

int usage() {
    std::fprintf(stderr, "usage: ipv6_limits none|v6only PROGRAM [ARG ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const bool no_ipv6 = std::strcmp(argv[1], "none") == 0;
    if (!no_ipv6 && std::strcmp(argv[1], "v6only") != 0) {
        return usage();
    }
    // Loads a word of the call's record.
    auto load = [](std::size_t offset) {
        return sock_filter(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset)));
    };
    auto argument = [](unsigned index) {
        return offsetof(seccomp_data, args) + index * sizeof(__u64);
    };
    const unsigned error = no_ipv6 ? EAFNOSUPPORT : ENOPROTOOPT;
    std::vector<sock_filter> code = {
        // Another architecture's calls would have other numbers: refuse them.
        load(offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPV6_LIMITS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        load(offsetof(seccomp_data, nr)),
    };
    if (no_ipv6) {
        // socket(AF_INET6, ...)
        code.insert(code.end(), {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            load(argument(0)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        });
    } else {
        // setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, ...)
        code.insert(code.end(), {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),
            load(argument(1)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_IPV6, 0, 3),
            load(argument(2)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPV6_V6ONLY, 0, 1),
        });
    }
    code.insert(code.end(), {
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("ipv6_limits: seccomp");
        return 126;
    }
    execv(argv[2], argv + 2);
    std::perror("ipv6_limits: exec");
    return 127;
}
