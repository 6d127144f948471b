/*
 * Drives orvane_frame_commands with scripted sequences of client receives and expired waits, and
 * checks each step's write to the engine and the wait it asks for. Each case runs on a fresh
 * orvane_framing_t, so state carried from one event to the next stays inside one case: a held
 * partial line, whether the client has shown a newline, and a long command in progress. Complete
 * lines go out at once with a second newline added. A tail is held with line_gap once a newline
 * was seen, or with message_gap before that. A pause flushes the held tail with one newline, and
 * input that fills the buffer is forwarded as it came.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/command_framing.h"

namespace {

// Marks a step that asks for no wait; every event whose write finishes a line expects it.
constexpr int none = -1;
// The wait asked for on a held tail once the client has sent at least one newline.
constexpr int line_gap = orvane_line_client_gap_ms;
// The wait asked for while no newline has come from the client yet, as for a first message or a
// client that never sends newlines.
constexpr int message_gap = orvane_message_client_gap_ms;

// One receive, or a wait that ran out (pause), and what the framing gives.
struct event_t {
    // When true, the wait ran out with no bytes: received stays empty and the framing gets an
    // empty buffer with the pause flag.
    bool pause;
    std::string received;
    std::string written;
    // The wait the step must return, or none.
    int wait_ms;
};

// A receive of received that must produce exactly written and ask for wait_ms.
event_t got(const std::string& received, const std::string& written, int wait_ms) {
    return {false, received, written, wait_ms};
}

// An expired wait whose write is expected to be written; it never asks for a further wait, since
// what was held has gone out.
event_t pause(const std::string& written) {
    return {true, "", written, none};
}

struct case_t {
    const char* what;
    std::vector<event_t> events;
};

// Feeds the events in order to one framing state. A failure names the case and the event index,
// and EXPECT lets the later events still run after a mismatch.
void run_case(const case_t& c) {
    orvane_framing_t framing;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const event_t& e = c.events[i];
        orvane_framing_step_t step =
            orvane_frame_commands(&framing, e.received.data(), e.received.size(), e.pause);
        EXPECT_EQ(step.write, e.written) << c.what << ", event " << i;
        EXPECT_EQ(step.wait_ms, e.wait_ms) << c.what << ", event " << i;
    }
}

// A position command of exactly length bytes, without a line end.
std::string position_command(std::size_t length) {
    // Whole groups of padding are appended until the text is long enough, then resize cuts it to
    // exactly length, possibly mid-move; 600 gives a 600-byte command with no line end.
    std::string text = "position startpos moves";
    while (text.size() < length) {
        text += " g1f3 g8f6 f3g1 f6g8";
    }
    text.resize(length);
    return text;
}

TEST(command_framing, split_points_and_pauses) {
    const std::string head = "position startpos moves e2e4";
    // Trace of the three-piece case: after uci\n the client is known to send newlines, so posi is
    // held with line_gap, tion startpos joins it and is still held, and the lone \n releases
    // position startpos\n with the added newline.
    const case_t cases[] = {
        {"a whole line gets a second newline, at once", {got("uci\n", "uci\n\n", none)}},
        {"an empty line too", {got("\n", "\n\n", none)}},
        {"coalesced lines go out in one write",
         {got("uci\nisready\n", "uci\nisready\n\n", none)}},
        {"split after a newline was shown: joined",
         {got("uci\n", "uci\n\n", none), got(head, "", line_gap),
          got(" e7e5\n", head + " e7e5\n\n", none)}},
        {"split just before the newline",
         {got("uci\n", "uci\n\n", none), got("isready", "", line_gap),
          got("\n", "isready\n\n", none)}},
        {"split in three pieces",
         {got("uci\n", "uci\n\n", none), got("posi", "", line_gap),
          got("tion startpos", "", line_gap), got("\n", "position startpos\n\n", none)}},
        {"whole lines before a tail go at once; the tail waits",
         {got("uci\nisre", "uci\n\n", line_gap), got("ady\ngo", "isready\n\n", line_gap),
          pause("go\n")}},
        {"a newline client's message without newline goes out after the pause",
         {got("uci\n", "uci\n\n", none), got("isready", "", line_gap), pause("isready\n"),
          got("go\n", "go\n\n", none)}},
        {"a first command split within the short wait: joined",
         {got(head, "", message_gap), got(" e7e5\n", head + " e7e5\n\n", none)}},
        {"a first command split with a longer gap: in pieces",
         {got(head, "", message_gap), pause(head + "\n"), got(" e7e5\n", " e7e5\n\n", none)}},
        {"a client without newlines: one newline per message",
         {got("isready", "", message_gap), pause("isready\n"), got("go", "", message_gap),
          pause("go\n")}},
        {"a pause with nothing held writes nothing", {pause(""), got("go\n", "go\n\n", none)}},
    };
    // Each case starts from scratch in run_case, so no case depends on another's state.
    for (const case_t& c : cases) {
        run_case(c);
    }
}

// Input that reaches the buffer size goes out unchanged and with no newline added; what follows up
// to the next newline is treated as the rest of that long command and goes out unchanged too.
TEST(command_framing, long_commands_go_out_as_they_came) {
    const std::string full = position_command(1024);            // fills the buffer
    const std::string whole = position_command(1023) + "\n";  // fills it with a line
    // Two of these held together are 1200 bytes, past the buffer.
    const std::string part = position_command(600);
    // A full buffer whose last line is cut.
    const std::string cut =
        (position_command(1000) + "\nisready\ngo wtime 60000 btime 60000").substr(0, 1024);
    // In cut, the 1000-byte command and isready are whole lines and the go command is cut after
    // "go wtime 60000 ", which makes 1024 bytes. The whole buffer goes out as is, and "btime
    // 60000\n" completes the long command with no newline added. In the first case, "
    // e2e4\nisready" likewise writes only " e2e4\n" and holds isready.
    const case_t cases[] = {
        {"a full buffer and its tail up to the newline",
         {got("uci\n", "uci\n\n", none), got(full, full, line_gap),
          got(" moves", " moves", line_gap), got(" e2e4\nisready", " e2e4\n", line_gap),
          pause("isready\n")}},
        {"a first message that fills the buffer",
         {got(full, full, message_gap), got(" e2e4\ngo\n", " e2e4\ngo\n\n", none)}},
        {"a full buffer that ends with its newline gets none added",
         {got(whole, whole, none), got("go", "", line_gap), pause("go\n")}},
        {"a full buffer after a held piece takes it along",
         {got("uci\n", "uci\n\n", none), got("go ", "", line_gap),
          got(full, "go " + full, line_gap), got("\n", "\n", none)}},
        {"held pieces that grow past the buffer go out as a long command",
         {got("uci\n", "uci\n\n", none), got(part, "", line_gap),
          got(part, part + part, line_gap), got(" e2e4\n", " e2e4\n", none)}},
        {"a full buffer with lines and a cut one: the cut one is a long command",
         {got(cut, cut, line_gap), got("btime 60000\n", "btime 60000\n", none)}},
        {"silence ends a long command with one newline",
         {got("uci\n", "uci\n\n", none), got(full, full, line_gap), pause("\n"),
          got("go", "", line_gap), pause("go\n")}},
        {"a client without newlines: a long message, then short ones, each with its newline",
         {got(full, full, message_gap), got(part, part, message_gap), pause("\n"),
          got("isready", "", message_gap), pause("isready\n"), got("go", "", message_gap),
          pause("go\n")}},
    };
    for (const case_t& c : cases) {
        run_case(c);
    }
}

// Three commands sent one byte per receive: each reaches the engine as one
// line, the first too as long as its bytes come within the short wait.
TEST(command_framing, one_byte_receives) {
    // Each byte is its own receive and no wait ever runs out, so the joining depends only on the
    // bytes.
    const std::string text = "uci\nisready\nposition startpos moves e2e4\n";
    orvane_framing_t framing;
    std::vector<std::string> writes;
    for (char c : text) {
        orvane_framing_step_t step = orvane_frame_commands(&framing, &c, 1, false);
        if (!step.write.empty()) {
            writes.push_back(step.write);
        }
        // writes stays empty until the first newline, so it tells which wait applies: message_gap
        // for u and c, line_gap for every later byte that is not a newline, and none right after
        // each newline, when the line has gone out.
        EXPECT_EQ(step.wait_ms, c == '\n' ? none : (writes.empty() ? message_gap : line_gap));
    }
    const std::vector<std::string> expected = {"uci\n\n", "isready\n\n",
                                               "position startpos moves e2e4\n\n"};
    EXPECT_EQ(writes, expected);
}

}  // namespace
