// How the request relay turns what a client sends into the engine's input.
// TCP keeps no message boundaries: a network or a client that writes a line
// in pieces splits one command over several receives. The framing joins the
// pieces of a command and adds one newline after each forwarded message, so
// that a command reaches the engine as one line however it was split, while
// whole commands (the usual receive) go out at once.
//
// The rules, for each receive:
// - Everything up to the receive's last newline goes out at once, with one
//   newline added ("uci\n" reaches the engine as "uci\n\n").
// - The bytes after the last newline are held and joined with the next
//   receive. When no more bytes come for a while, what is held goes out with
//   one newline added. The while is 750 ms once the connection has ended a
//   command with a newline, so that pieces 500 ms apart are joined with room
//   to spare, and 30 ms before that: a client that never sends newlines
//   ("isready" alone) still gets each message forwarded within 50 ms.
// - A receive that fills the whole buffer is part of a long command: it goes
//   out as it came, with what is held before it, and so does everything up
//   to the client's next newline, with nothing held and no newline added.
//   Held pieces that grow to the buffer's size go out the same way. Silence
//   ends a long command as it ends a short one: one newline goes out after
//   it, and the next message is framed afresh.
//
// The framing is a pure function of its state and the receive, so that the
// rules are tested without sockets; the relay does the waiting.
#pragma once

#include <cstddef>
#include <string>

// The relay's receive buffer; a receive of this many bytes filled it.
constexpr std::size_t orvane_receive_size = 1024;
// How long held bytes wait for the rest of their command, by kind of client.
constexpr int orvane_line_client_gap_ms = 750;
constexpr int orvane_message_client_gap_ms = 30;

// One connection's framing state.
struct orvane_framing_t {
    std::string held;                 // received, not yet forwarded: no newline in it
    bool ends_with_newlines = false;  // a command of this connection ended with a newline
    bool in_long_command = false;     // a long command went out in part: raw to its newline or a pause
};

// What one receive, or the end of a wait, gives.
struct orvane_framing_step_t {
    // Bytes for the engine, in one write; the log line shows the same bytes.
    // Empty when nothing is to be written.
    std::string write;
    // How long to wait for the next receive before calling again with
    // time_out set; -1: no limit, nothing is held.
    int wait_ms = -1;
};

// Frames count received bytes, or, with time_out set (bytes unused), the end
// of a wait without bytes: what is held then goes out with its newline. The
// relay also calls it with time_out when the client's input ends, so that
// nothing held is lost.
orvane_framing_step_t orvane_frame_commands(orvane_framing_t* framing, const char* bytes,
                                            std::size_t count, bool time_out);
