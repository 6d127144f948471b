/*
 * Turns one connection's client receives into engine writes, carrying held bytes and two flags in
 * orvane_framing_t between calls. Each receive is joined to what was held, then passes through
 * three stages in order: the tail of an open long command, the full-buffer case, and the split at
 * the last newline. Any path that leaves bytes held or a long command open returns a wait, which
 * the relay ends with a time_out call.
 */
#include "service/command_framing.h"

namespace {

int gap_ms(const orvane_framing_t& framing) {
    return framing.ends_with_newlines ? orvane_line_client_gap_ms : orvane_message_client_gap_ms;
}

}  // namespace

orvane_framing_step_t orvane_frame_commands(orvane_framing_t* framing, const char* bytes,
                                            std::size_t count, bool time_out) {
    orvane_framing_step_t step;
    if (time_out) {
        // The client paused: what it sent is a whole message, a long one
        // too, whose bytes have gone out already.
        if (!framing->held.empty() || framing->in_long_command) {
            // An open long command with nothing held writes just "\n" here.
            step.write = framing->held + "\n";
            framing->held.clear();
            framing->in_long_command = false;
        }
        return step;
    }
    const bool filled = count == orvane_receive_size;
    std::string data = framing->held + std::string(bytes, count);
    framing->held.clear();
    if (framing->in_long_command) {
        const std::size_t newline = data.find('\n');
        if (newline == std::string::npos) {
            step.write = data;
            step.wait_ms = gap_ms(*framing);
            return step;
        }
        // The long command ends here; what follows is framed afresh.
        framing->in_long_command = false;
        // This command ended with a newline, so later waits on this connection use the longer gap.
        framing->ends_with_newlines = true;
        step.write = data.substr(0, newline + 1);
        data.erase(0, newline + 1);
    }
    if (data.empty()) {
        return step;
    }
    if (filled) {
        step.write += data;
        // A 1024-byte receive that ends mid-command opens a long command. One that ends in a
        // newline leaves nothing open and gets no added newline.
        framing->in_long_command = data.back() != '\n';
        if (data.find('\n') != std::string::npos) {
            framing->ends_with_newlines = true;
        }
        if (framing->in_long_command) {
            step.wait_ms = gap_ms(*framing);
        }
        return step;
    }
    const std::size_t last_newline = data.rfind('\n');
    if (last_newline != std::string::npos) {
        framing->ends_with_newlines = true;
        // E.g. "uci\nis" writes "uci\n\n" here and holds "is". Since the flag was just set, the
        // wait returned below is 750 ms.
        step.write += data.substr(0, last_newline + 1) + "\n";
        data.erase(0, last_newline + 1);
    }
    if (data.empty()) {
        return step;
    }
    if (data.size() >= orvane_receive_size) {
        // Held pieces that make a long command: out as they came.
        step.write += data;
        framing->in_long_command = true;
        step.wait_ms = gap_ms(*framing);
        return step;
    }
    framing->held = data;
    step.wait_ms = gap_ms(*framing);
    return step;
}
