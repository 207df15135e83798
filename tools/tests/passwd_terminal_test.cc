// korvel-passwd at a real terminal: tmux gives the program a pseudo-terminal
// of its own (no terminal is needed around the tests), keys are typed into it
// and the screen is read back.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/keyspace.h"
#include "text/unicode.h"
#include "tools/tests/passwd_support.h"

namespace korvel {
namespace {

using namespace passwd_test;
using store::Keyspace;

// The first executable `name` on PATH; empty when there is none.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

// `bytes` bytes of an entry that no prompt, message or command line holds.
// After a run at the terminal: ann's credential verifies `password` when one
// was set (`password` not empty), and the store is as `seeded` otherwise.
void expect_set_or_unchanged(testing::FreshStore& store, const std::vector<fdb::KeyValue>& seeded,
                             const std::string& password, const std::string& name) {
    if (password.empty()) {
        EXPECT_EQ(store.dump(), seeded) << name;
        return;
    }
    auto cred = store.get(Keyspace::prov_cred("acct-ann"));
    ASSERT_TRUE(cred) << name;
    EXPECT_TRUE(verifies_independently(*cred, password)) << name;
}

std::string filler(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "QXZJ";
    return text.substr(0, bytes);
}

// One tmux server on a socket of its own, with one window running a script.
class Terminal {
public:
    // Runs `script` (a shell script's text) in a new 120x40 window.
    Terminal(const std::string& dir, const std::string& script)
        : socket_(dir + "/tmux-" + std::to_string(++count_) + ".sock") {
        const std::string file = socket_ + ".sh";
        std::ofstream(file) << script;
        // The server this starts lives on after the command; it must not
        // inherit the pipes run_program reads to their end.
        tmux({"new-session", "-d", "-x", "120", "-y", "40", "-s", "t", "sh " + file}, /*detached=*/true);
    }
    ~Terminal() { tmux({"kill-server"}); }

    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        tmux(args);
    }
    // Typed literally, without any key-name lookup; text that is not UTF-8
    // goes in byte by byte, as it is.
    void type(const std::string& text) {
        if (text::is_valid_utf8(text)) {
            tmux({"send-keys", "-t", "t", "-l", text});
            return;
        }
        std::vector<std::string> args = {"send-keys", "-t", "t", "-H"};
        for (const unsigned char byte : text) {
            static constexpr char kHex[] = "0123456789abcdef";
            args.push_back({kHex[byte >> 4], kHex[byte & 15]});
        }
        tmux(args);
    }

    // The screen's lines, trailing blanks dropped (a prompt's last blank too).
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }

    // Waits until the screen shows `text` (at least `times` times); a guard
    // against a hang, not a speed check.
    bool wait_for(const std::string& text, std::size_t times = 1) {
        return wait_until([&] { return occurrences(screen(), text) >= times; });
    }
    // Waits until `done` holds, with the same guard.
    static bool wait_until(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // One tmux command. A command that does not answer is ended after a
    // while (and counts as a failed one) instead of holding the test up.
    // With `detached`, the command holds nothing of the test's: its standard
    // streams are /dev/null and every other descriptor it would inherit is
    // closed, so the server it starts holds none of them either.
    testing::ProgramRun tmux(std::vector<std::string> args, bool detached = false) {
        args.insert(args.begin(), {tmux_path(), "-S", socket_, "-f", "/dev/null"});
        if (detached) {
            args.insert(args.begin(), {on_path("bash"), "-c",
                                       "for fd in /proc/$$/fd/*; do fd=${fd##*/}; "
                                       "[ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; "
                                       "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1"});
        }
        args.insert(args.begin(), {"-k", "5", "30"});
        return testing::run_program(on_path("timeout"), args, {.env = {{"TMUX", std::nullopt}, {"TERM", "xterm"}}});
    }
    static const std::string& tmux_path() {
        static const std::string path = on_path("tmux");
        return path;
    }

    static inline int count_ = 0;
    std::string socket_;
};

// The script a window runs: the program with `prefix` before it (e.g.
// "env PATH=/nowhere"), then its exit status and whether the terminal echoes
// afterwards, then it idles so the screen can be read.
std::string session(const testing::FreshStore& store, const std::string& address, const std::string& prefix = "",
                    const std::string& program = kPasswd) {
    return "trap 'echo' INT TERM QUIT\n"
           "export FDB_CLUSTER_FILE='" +
           store.cluster_file() + "'\n" + prefix + " '" + program + "' '" + address +
           "'\n"
           "echo \"EXIT:$?\"\n"
           "if stty -a | tr ' ;' '\\n\\n' | grep -qx -- -echo; then echo ECHO:off; else echo ECHO:on; fi\n"
           "exec sleep 600\n";
}

// The script of a window that runs an interactive shell with job control
// (`shell` is its command line), prompting "jobshell$ ".
std::string job_shell(const testing::FreshStore& store, const std::string& shell) {
    return "export FDB_CLUSTER_FILE='" + store.cluster_file() +
           "'\n"
           "export PS1='jobshell$ '\n"
           "exec " +
           shell + "\n";
}

// A command line for the shell that prints whether the terminal echoes
// ("ECHO:on" or "ECHO:off", a text the command line itself does not show).
const std::string kEchoCheck =
    "if stty -a | tr ' ;' '\\n\\n' | grep -qx -- -echo; then echo ECH''O:off; else echo ECH''O:on; fi";

class PasswdTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (on_path("tmux").empty()) GTEST_FAIL() << "tmux is not installed (scripts/install-deps)";
        seed_accounts(store);
        before = store.dump();
    }
    // Writes `script` as the `stty` of a directory of its own under the
    // store's, `name`, and gives that directory, to put first on PATH.
    std::string fake_stty(const std::string& name, const std::string& script) {
        const std::string dir = store.dir() + "/" + name;
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/stty") << script;
        chmod((dir + "/stty").c_str(), 0700);
        return dir;
    }

    testing::FreshStore store;
    std::vector<fdb::KeyValue> before;
};

TEST_F(PasswdTerminal, PromptsTwiceWithoutEchoAndSetsThePassword) {
    Terminal term(store.dir(), session(store, "Ann@Acme.Example"));
    ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << term.screen();
    term.type("typed secret one two");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("Repeat:")) << term.screen();
    term.type("typed secret one two");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("ECHO:")) << term.screen();

    const std::string screen = term.screen();
    EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
    EXPECT_NE(screen.find("New password for ann@acme.example:\nRepeat:\npassword set for ann@acme.example\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("EXIT:0\nECHO:on"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("warning"), std::string::npos) << screen;
    auto cred = store.get(Keyspace::prov_cred("acct-ann"));
    ASSERT_TRUE(cred);
    EXPECT_TRUE(verifies_independently(*cred, "typed secret one two"));
}

TEST_F(PasswdTerminal, RefusesMismatchedAndShortPasswords) {
    struct Case {
        const char* name;
        std::string first, second, refusal;
    };
    const Case cases[] = {
        {"mismatch", "first secret entry", "other secret entry", "passwords do not match; nothing changed"},
        // The match is tested before the length.
        {"short mismatch", "secret12345", "secret1234", "passwords do not match; nothing changed"},
        {"short", "secret12345", "secret12345", "password must be at least 12 characters; nothing changed"},
    };
    for (const Case& c : cases) {
        Terminal term(store.dir(), session(store, "ann@acme.example"));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        term.type(c.first);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        term.type(c.second);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        EXPECT_NE(screen.find("Repeat:\n" + c.refusal + "\nEXIT:1\nECHO:on"), std::string::npos) << c.name << screen;
        EXPECT_EQ(store.dump(), before) << c.name;
    }
}

// Keys that come right behind the first entry's Enter (a password manager
// typing the repeat entry at once, a paste split in two writes) are the
// repeat entry, and the terminal echoes none of them. "Right behind" is held
// still here by an stty on PATH that, once it has put settings back, waits
// for the test: the repeat entry is typed while the program is held there
// between the entries, or, where nothing is put back between them, as soon
// as the second prompt shows.
TEST_F(PasswdTerminal, ARepeatEntryTypedRightBehindTheFirstIsNotEchoed) {
    const std::string held = store.dir() + "/settings-put-back";
    const std::string go_on = store.dir() + "/go-on";
    const std::string fake = fake_stty("holding-stty", "#!/bin/sh\n'" + on_path("stty") +
                                                           "' \"$@\"\n"
                                                           "status=$?\n"
                                                           "case \"$1\" in -g|-echo) ;; *)\n"
                                                           "  : > '" +
                                                           held + "'\n  until [ -e '" + go_on +
                                                           "' ]; do sleep 0.01; done ;;\n"
                                                           "esac\n"
                                                           "exit $status\n");
    struct Case {
        const char* name;
        std::string repeat;
        std::string outcome;  // what the screen shows after the prompts
        bool set;             // the first entry is then the password
    };
    const std::string first = "typed secret one two";
    const Case cases[] = {
        {"the same entry", first, success("ann@acme.example") + "EXIT:0\nECHO:on\n", true},
        {"another entry", "other secret entry", "passwords do not match; nothing changed\nEXIT:1\nECHO:on\n", false},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        const auto seeded = fresh.dump();
        std::filesystem::remove(held);
        std::filesystem::remove(go_on);
        Terminal term(fresh.dir(), session(fresh, "ann@acme.example", "env PATH='" + fake + "':\"$PATH\""));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        term.type(first);
        term.keys({"Enter"});
        const bool between_entries =
            Terminal::wait_until([&] { return std::filesystem::exists(held) || term.screen().contains("Repeat:"); });
        ASSERT_TRUE(between_entries) << c.name << term.screen();
        term.type(c.repeat);
        term.keys({"Enter"});
        std::ofstream(go_on) << "";
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();

        const std::string screen = term.screen();
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        EXPECT_TRUE(screen.starts_with("New password for ann@acme.example:\nRepeat:\n" + c.outcome))
            << c.name << screen;
        expect_set_or_unchanged(fresh, seeded, c.set ? first : "", c.name);
    }
}

// Ctrl-D on an empty line ends the input at either prompt: nothing more is
// asked, and the run ends on what was entered, with nothing changed.
TEST_F(PasswdTerminal, EndOfInputAtAnEmptyPromptEndsTheRun) {
    struct Case {
        const char* name;
        std::string first;     // typed and entered at the first prompt; empty: Ctrl-D there
        std::string expected;  // the whole screen, from the first prompt on
    };
    const Case cases[] = {
        {"at the first prompt", "",
         "New password for ann@acme.example:\n"
         "password must be at least 12 characters; nothing changed\nEXIT:1\nECHO:on\n"},
        {"at the second prompt", "typed secret one two",
         "New password for ann@acme.example:\nRepeat:\n"
         "passwords do not match; nothing changed\nEXIT:1\nECHO:on\n"},
    };
    for (const Case& c : cases) {
        Terminal term(store.dir(), session(store, "ann@acme.example"));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        if (!c.first.empty()) {
            term.type(c.first);
            term.keys({"Enter"});
            ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        }
        term.keys({"C-d"});
        // Another prompt would be the run going on.
        const std::size_t prompts = c.first.empty() ? 0 : 1;
        const bool settled = Terminal::wait_until([&] {
            const std::string now = term.screen();
            return now.contains("ECHO:") || occurrences(now, "Repeat:") > prompts;
        });
        ASSERT_TRUE(settled) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_TRUE(screen.starts_with(c.expected)) << c.name << screen;
        EXPECT_EQ(store.dump(), before) << c.name;
    }
}

TEST_F(PasswdTerminal, EchoComesBackWhenInterruptedAtThePrompt) {
    struct Case {
        const char* name;
        bool at_repeat;    // interrupted at the second prompt
        std::string key;   // a key to press, or empty to send SIGTERM
        std::string exit;  // the shell's $? for the program
    };
    const Case cases[] = {
        {"Ctrl-C at the first prompt", false, "C-c", "EXIT:130"},
        {"Ctrl-C at the second prompt", true, "C-c", "EXIT:130"},
        {"Ctrl-\\ at the first prompt", false, "C-\\", "EXIT:131"},
        {"SIGTERM at the first prompt", false, "", "EXIT:143"},
    };
    for (const Case& c : cases) {
        // The program writes down its pid as it starts, for the SIGTERM.
        const std::string pid_file = store.dir() + "/program.pid";
        Terminal term(store.dir(),
                      session(store, "ann@acme.example", "sh -c 'echo $$ > \"" + pid_file + "\"; exec \"$0\" \"$@\"'"));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        if (c.at_repeat) {
            term.type("half typed secret");
            term.keys({"Enter"});
            ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        }
        term.type("partly typed");
        if (c.key.empty()) {
            pid_t program = 0;
            std::ifstream(pid_file) >> program;
            ASSERT_GT(program, 0) << c.name;
            kill(program, SIGTERM);
        } else {
            term.keys({c.key});
        }
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_NE(screen.find(c.exit + "\nECHO:on"), std::string::npos) << c.name << screen;
        // Nothing typed shows after the prompt it was typed at.
        const std::string prompt = c.at_repeat ? "\nRepeat:\n" : "ann@acme.example:\n";
        EXPECT_NE(screen.find(prompt), std::string::npos) << c.name << screen;
        // A key goes through the terminal after what was typed before it, so
        // the program ends only once it took that in unseen. A signal can
        // overtake keys the terminal has not taken in yet: those come after
        // the program and are echoed, as they should be.
        if (!c.key.empty()) {
            EXPECT_EQ(screen.find("typed"), std::string::npos) << c.name << screen;
        }
        EXPECT_EQ(store.dump(), before) << c.name;
    }
}

// `script` (a session's) reporting, once the program has ended, what is
// left in the terminal's input queue for the shell to read: "PENDING:"
// followed by those characters (a half-typed line included: leaving
// canonical mode hands it over) and ":END".
std::string showing_pending_input(std::string script) {
    const std::string idle = "exec sleep 600\n";
    script.insert(script.rfind(idle),
                  "stty -icanon min 0 time 3\n"
                  "echo \"PENDING:$(dd bs=1 count=200 2>/dev/null | od -An -c | tr -d ' \\n'):END\"\n"
                  "stty icanon\n");
    return script;
}

// Characters typed at the prompt and not yet read are the operator's secret,
// not the shell's: whichever way the program ends there, none is left for
// the shell to read (and store in its history, perhaps).
TEST_F(PasswdTerminal, NothingTypedAtThePromptReachesTheShell) {
    struct Case {
        const char* name;
        int signal;           // sent to the program once `typed` is typed at the first prompt; 0: none
        std::string typed;    // typed at the first prompt
        std::string repeat;   // typed at the second prompt (signal 0), with what follows it at once
        std::string outcome;  // what the screen shows after the prompts
        std::string set{};    // the password then set; empty: nothing changed
    };
    const std::string set_tail = "show it back to you, and neither can anyone else.\n";
    const Case cases[] = {
        {"SIGQUIT at the first prompt", SIGQUIT, "partly typed", "", "EXIT:131\nECHO:on\nPENDING::END"},
        {"SIGTERM at the first prompt", SIGTERM, "partly typed", "", "EXIT:143\nECHO:on\nPENDING::END"},
        // Every signal that ends the program by default: a user's, one whose
        // default also dumps core, a real-time one.
        {"SIGUSR1 at the first prompt", SIGUSR1, "partly typed", "", "EXIT:138\nECHO:on\nPENDING::END"},
        {"SIGABRT at the first prompt", SIGABRT, "partly typed", "", "EXIT:134\nECHO:on\nPENDING::END"},
        {"SIGRTMIN at the first prompt", SIGRTMIN, "partly typed", "",
         "EXIT:" + std::to_string(128 + SIGRTMIN) + "\nECHO:on\nPENDING::END"},
        {"a refusal with more typed behind the second entry", 0, "first secret entry\n",
         "other secret entry\ntyped ahead", "passwords do not match; nothing changed\nEXIT:1\nECHO:on\nPENDING::END"},
        // Both entries and more in one burst at the first prompt: the repeat
        // entry is read from what was typed ahead, the rest is discarded.
        {"both entries and more typed at once", 0, "typed secret one two\ntyped secret one two\ntyped tail\n", "",
         set_tail + "EXIT:0\nECHO:on\nPENDING::END", "typed secret one two"},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        const auto seeded = fresh.dump();
        const std::string pid_file = fresh.dir() + "/program.pid";
        Terminal term(fresh.dir(),
                      showing_pending_input(session(fresh, "ann@acme.example",
                                                    "sh -c 'echo $$ > \"" + pid_file + "\"; exec \"$0\" \"$@\"'")));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        term.type(c.typed);
        if (c.signal != 0) {
            // A signal can overtake keys the terminal has not taken in yet;
            // those would reach the shell after the program, as they should.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pid_t program = 0;
            std::ifstream(pid_file) >> program;
            ASSERT_GT(program, 0) << c.name;
            kill(program, c.signal);
        } else {
            ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
            // One write to the terminal: the rest is queued as the entry is read.
            if (!c.repeat.empty()) term.type(c.repeat);
        }
        ASSERT_TRUE(term.wait_for(":END")) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_NE(screen.find(c.outcome), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("typed"), std::string::npos) << c.name << screen;
        expect_set_or_unchanged(fresh, seeded, c.set, c.name);
    }
}

// A line typed right behind the repeat entry's Enter (the rest of a paste, a
// password manager's next line) comes either before echo is back or after
// it. Before, while the program puts the terminal's settings back (which
// takes `stty` milliseconds), it is never shown and never reaches the
// terminal's next reader, a script's or the shell the program was started
// from. After, it shows and that reader takes it, whatever the program ends
// on: it is the operator's next command line. Never is a line shown and then
// dropped. The moment is held still by an stty on PATH that, called to put
// the settings back, either waits until the terminal holds that line, whole
// and unread, before it sets anything or once it has set what it was given;
// or, once it has set them, holds the terminal's output (so that the
// program's next message waits) and lets the test type the line once echo
// is back and the program waits there, then lets output go on once the line
// is in. However the keys and the program are timed, the line is there at
// that point.
TEST_F(PasswdTerminal, ALineTypedAsEchoComesBackIsNeverShownOrShownAndRun) {
    const std::string python = "'" + on_path("python3") + "'";
    const std::string await_line = python +
                                   " -c '\n"
                                   "import fcntl, struct, termios, time\n"
                                   "for _ in range(6000):\n"
                                   "    waiting = fcntl.ioctl(0, termios.FIONREAD, bytes(4))\n"
                                   "    if struct.unpack(\"i\", waiting)[0] > 0: break\n"
                                   "    time.sleep(0.01)\n"
                                   "'\n";
    const std::string echo_back = store.dir() + "/echo-back";
    // Holds the output, then, in a process of its own: once echo is on and
    // the program (this stty's parent) sleeps, past the settings it puts
    // back, it says so; once a whole line is in, the output goes on.
    const std::string hold_output = python +
                                    " -c '\n"
                                    "import fcntl, os, struct, sys, termios, time\n"
                                    "termios.tcflow(0, termios.TCOOFF)\n"
                                    "if os.fork() == 0:\n"
                                    "    def sleeping():\n"
                                    "        with open(\"/proc/%s/stat\" % sys.argv[1]) as stat:\n"
                                    "            return stat.read().rsplit(\")\", 1)[1].split()[0] == \"S\"\n"
                                    "    for _ in range(6000):\n"
                                    "        if termios.tcgetattr(0)[3] & termios.ECHO and sleeping(): break\n"
                                    "        time.sleep(0.01)\n"
                                    "    open(\"" +
                                    echo_back +
                                    "\", \"w\").close()\n"
                                    "    for _ in range(6000):\n"
                                    "        waiting = fcntl.ioctl(0, termios.FIONREAD, bytes(4))\n"
                                    "        if struct.unpack(\"i\", waiting)[0] > 0: break\n"
                                    "        time.sleep(0.01)\n"
                                    "    termios.tcflow(0, termios.TCOON)\n"
                                    "    os._exit(0)\n"
                                    "' \"$PPID\"\n";
    const std::string stty = "'" + on_path("stty") + "' \"$@\"\n";
    const std::string put_back = "case \"$1\" in -g|-echo) exec " + stty + ";; esac\n";
    const std::string awaiting_before =
        fake_stty("stty-awaiting-a-line", "#!/bin/sh\n" + put_back + await_line + "exec " + stty);
    const std::string awaiting_after = fake_stty(
        "stty-then-awaiting-a-line", "#!/bin/sh\n" + put_back + stty + "status=$?\n" + await_line + "exit $status\n");
    const std::string holding_output = fake_stty(
        "stty-then-holding-output", "#!/bin/sh\n" + put_back + stty + "status=$?\n" + hold_output + "exit $status\n");
    struct Case {
        const char* name;
        std::string fake;  // the stty put first on PATH
        bool from_bash;    // run from an interactive bash; else from a script that shows what is left to read
        bool same;         // the repeat entry is the first one; else they differ
    };
    const Case cases[] = {
        {"typed before stty sets anything, the script's next reader", awaiting_before, false, true},
        {"typed once stty has set the settings, the script's next reader", awaiting_after, false, true},
        {"typed before stty sets anything, bash, which the program was started from", awaiting_before, true, true},
        {"typed once stty has set the settings, bash, a refusal", awaiting_after, true, false},
        {"typed once echo is back, the script's next reader", holding_output, false, true},
        {"typed once echo is back, the script's next reader, a refusal", holding_output, false, false},
        {"typed once echo is back, bash", holding_output, true, true},
        {"typed once echo is back, bash, a refusal", holding_output, true, false},
    };
    const std::string password = "typed secret one two";
    // A command line, should the shell read it, and what it prints when run.
    const std::string behind = "echo TAIL''-TYPED";
    const std::string ran = "\nTAIL-TYPED\n";
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        const auto seeded = fresh.dump();
        std::filesystem::remove(echo_back);
        const bool after = c.fake == holding_output;
        const std::string path = "PATH='" + c.fake + "':\"$PATH\"";
        std::optional<Terminal> term;
        if (c.from_bash) {
            term.emplace(fresh.dir(), job_shell(fresh, on_path("bash") + " --norc --noprofile -i"));
            ASSERT_TRUE(term->wait_for("jobshell$")) << c.name << term->screen();
            term->type(path + " '" + kPasswd + "' ann@acme.example");
            term->keys({"Enter"});
        } else {
            term.emplace(fresh.dir(), showing_pending_input(session(fresh, "ann@acme.example", "env " + path)));
        }
        ASSERT_TRUE(term->wait_for("New password for ann@acme.example:")) << c.name << term->screen();
        term->type(password);
        term->keys({"Enter"});
        ASSERT_TRUE(term->wait_for("Repeat:")) << c.name << term->screen();
        term->type(c.same ? password : "other secret entry");
        term->keys({"Enter"});
        if (after) {
            ASSERT_TRUE(Terminal::wait_until([&] { return std::filesystem::exists(echo_back); }))
                << c.name << term->screen();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        term->type(behind);
        term->keys({"Enter"});
        const std::string outcome =
            c.same ? success("ann@acme.example") : "passwords do not match; nothing changed\n";
        // Once output goes on, the line's echo may come before the program's
        // last message or between its lines.
        const std::string shown_outcome = after ? outcome.substr(0, outcome.find('\n') + 1) : outcome;
        if (c.from_bash) {
            // The shell reads what is left before this command line.
            ASSERT_TRUE(term->wait_for("jobshell$", after ? 3 : 2)) << c.name << term->screen();
            term->type("echo \"EXIT:$?\"; " + kEchoCheck);
            term->keys({"Enter"});
            ASSERT_TRUE(term->wait_for("ECHO:")) << c.name << term->screen();
            EXPECT_NE(term->screen().find("\nRepeat:\n"), std::string::npos) << c.name << term->screen();
            EXPECT_NE(term->screen().find(shown_outcome), std::string::npos) << c.name << term->screen();
            if (after) {
                EXPECT_NE(term->screen().find("jobshell$ " + behind + ran), std::string::npos)
                    << c.name << term->screen();
            } else {
                EXPECT_NE(term->screen().find(outcome + "jobshell$ "), std::string::npos) << c.name << term->screen();
            }
            const std::string status = after || c.same ? "0" : "1";
            EXPECT_NE(term->screen().find("\nEXIT:" + status + "\nECHO:on\n"), std::string::npos)
                << c.name << term->screen();
        } else {
            ASSERT_TRUE(term->wait_for(":END")) << c.name << term->screen();
            EXPECT_TRUE(term->screen().starts_with("New password for ann@acme.example:\nRepeat:\n"))
                << c.name << term->screen();
            EXPECT_NE(term->screen().find(shown_outcome), std::string::npos) << c.name << term->screen();
            // What the next reader found; the script's echo turns "\n" into a
            // line feed.
            const std::string left = after ? behind.substr(0, 4) + behind.substr(5) + "\n" : "";
            EXPECT_NE(term->screen().find(std::string("EXIT:") + (c.same ? "0" : "1") + "\nECHO:on\nPENDING:" + left +
                                          ":END"),
                      std::string::npos)
                << c.name << term->screen();
        }
        const std::string screen = term->screen();
        // Shown exactly when it is taken by the next reader.
        EXPECT_EQ(screen.contains(behind), after) << c.name << screen;
        if (!after) {
            EXPECT_EQ(screen.find("TAIL"), std::string::npos) << c.name << screen;
        }
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        expect_set_or_unchanged(fresh, seeded, c.same ? password : "", c.name);
    }
}

// At a terminal the longest entry taken is 4094 bytes (a line of 4095 may
// have been cut by the terminal), and a longer one is refused with that
// number.
TEST_F(PasswdTerminal, AtATerminalTheRefusalNamesTheLongestEntryTaken) {
    struct Case {
        const char* name;
        std::size_t bytes;    // of the entry typed at each prompt
        std::string outcome;  // what the screen shows after the prompts
        bool set;
    };
    const Case cases[] = {
        {"the longest entry taken", 4094, success("ann@acme.example") + "EXIT:0\nECHO:on\n", true},
        {"one byte longer", 4095, "password must be at most 4094 bytes; nothing changed\nEXIT:1\nECHO:on\n", false},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        const auto seeded = fresh.dump();
        const std::string password = filler(c.bytes);
        Terminal term(fresh.dir(), session(fresh, "ann@acme.example"));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_TRUE(screen.starts_with("New password for ann@acme.example:\nRepeat:\n" + c.outcome))
            << c.name << screen;
        EXPECT_EQ(screen.find("QXZJ"), std::string::npos) << c.name << screen;
        expect_set_or_unchanged(fresh, seeded, c.set ? password : "", c.name);
    }
}

// An entry refused for what it holds (not UTF-8, or as long as a terminal
// lets a line be, so that the terminal may have cut it) ends the run only
// once the repeat entry was read, unseen: the operator types the repeat all
// the same, and with echo back it would show and go to the shell. A line
// pushed on part way with Ctrl-D is longer than a terminal line and than
// what the program takes of a line; it is read to its end all the same, so
// that its rest is not taken as the repeat (the repeat typed next would then
// go to the shell).
TEST_F(PasswdTerminal, ARefusedFirstEntryEndsTheRunOnlyOnceTheRepeatWasRead) {
    struct Case {
        const char* name;
        std::string first;   // typed at the first prompt, in one write
        std::string repeat;  // typed once the program asks again or ends; empty: nothing
        std::string refusal;
    };
    const std::string long_entry = filler(5000);  // cut by the terminal to 4095
    // 3000 bytes pushed on with Ctrl-D, then 2000 more: the terminal passes
    // all 5000, and the program's bound is 4096.
    const std::string pushed_entry = filler(3000) + "\x04" + filler(2000);
    // At a terminal the refusal names the longest line the terminal lets be
    // taken.
    const std::string too_long = "password must be at most 4094 bytes; nothing changed\n";
    const Case cases[] = {
        {"not UTF-8", "QXZJQXZJQXZJ\xe9\n", "QXZJQXZJQXZJ\xe9\n",
         "Error: Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }\n"},
        {"longer than a terminal line, typed at each prompt", long_entry + "\n", long_entry + "\n", too_long},
        {"longer than a terminal line, both pasted at once", long_entry + "\n" + long_entry + "\n", "", too_long},
        {"longer than the program takes, pushed on part way with Ctrl-D", pushed_entry + "\n", long_entry + "\n",
         too_long},
    };
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        const auto seeded = fresh.dump();
        Terminal term(fresh.dir(), showing_pending_input(session(fresh, "ann@acme.example")));
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        term.type(c.first);
        if (!c.repeat.empty()) {
            const bool asked_or_ended = Terminal::wait_until([&] {
                const std::string now = term.screen();
                return now.contains("Repeat:") || now.contains("EXIT:");
            });
            ASSERT_TRUE(asked_or_ended) << c.name << term.screen();
            term.type(c.repeat);
        }
        ASSERT_TRUE(term.wait_for(":END")) << c.name << term.screen();
        const std::string screen = term.screen();
        EXPECT_TRUE(screen.starts_with("New password for ann@acme.example:\nRepeat:\n" + c.refusal +
                                       "EXIT:1\nECHO:on\nPENDING::END"))
            << c.name << screen;
        EXPECT_EQ(screen.find("QXZJ"), std::string::npos) << c.name << screen;
        EXPECT_EQ(fresh.dump(), seeded) << c.name;
    }
}

// The real uid of process `pid` (its status's "Uid:" line), and the uid that
// owns its /proc entries; -1 for what cannot be read. The kernel gives the
// entries of a process that is not dumpable to root, whoever runs it.
std::pair<long, long> uid_and_proc_owner(pid_t pid) {
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    long uid = -1;
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Uid:")) uid = std::stol(line.substr(4));
    }
    struct stat entry {};
    return {uid, stat(status_path.c_str(), &entry) == 0 ? static_cast<long>(entry.st_uid) : -1};
}

// A copy of the program (and of the embedded engine it loads) in a directory
// every user may enter, removed with it: the build tree may sit where only
// its owner can reach it, and the program must run as another user. The
// prompts come before the store is opened, so no store need be reachable.
struct ReachableCopy {
    std::string dir;
    std::string program;

    ReachableCopy() {
        std::string tmpl = std::filesystem::temp_directory_path() / "korvel-passwd-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "cannot make a directory for the copy";
        dir = tmpl;
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        program = dir + "/korvel-passwd";
        std::filesystem::copy_file(kPasswd, program);
#ifdef KORVEL_ENGINE_LIBRARY
        std::filesystem::copy_file(KORVEL_ENGINE_LIBRARY, dir + "/libfdb_c.so");
#endif
    }
    ~ReachableCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
};

TEST_F(PasswdTerminal, NoCoreFileCanHoldThePassword) {
    // At either prompt the program is non-dumpable: Ctrl-\ (or any crash)
    // writes no core file, and no other process of its user may read its
    // memory. /proc shows it for a program that root does not run (its
    // entries belong to root all the same): when the tests run as root, the
    // program runs as nobody.
    const std::string pid_file = store.dir() + "/program.pid";
    std::string prefix = "sh -c 'echo $$ > \"" + pid_file + "\"; exec \"$0\" \"$@\"'";
    std::string passwd = kPasswd;
    std::optional<ReachableCopy> copy;
    if (geteuid() == 0) {
        copy.emplace();
        passwd = copy->program;
        prefix += " setpriv --reuid=65534 --regid=65534 --clear-groups env LD_LIBRARY_PATH='" + copy->dir + "'";
    }
    Terminal term(store.dir(), session(store, "ann@acme.example", prefix, passwd));
    ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << term.screen();
    pid_t program = 0;
    std::ifstream(pid_file) >> program;
    ASSERT_GT(program, 0);
    const auto [uid, owner] = uid_and_proc_owner(program);
    ASSERT_GT(uid, 0);
    EXPECT_EQ(owner, 0);
    term.type("typed secret one two");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("Repeat:")) << term.screen();
    EXPECT_EQ(uid_and_proc_owner(program), std::make_pair(uid, 0L));
    term.keys({"C-\\"});
    ASSERT_TRUE(term.wait_for("ECHO:")) << term.screen();
    EXPECT_NE(term.screen().find("EXIT:131\nECHO:on"), std::string::npos) << term.screen();
    EXPECT_EQ(store.dump(), before);
}

TEST_F(PasswdTerminal, TheTerminalHoldsNoDescriptorOfTheTest) {
    // A pipe end the test holds without close-on-exec, as the pipes of
    // whoever runs the tests reach it. Once the test lets go of it, nothing
    // of the terminal may hold it: the tmux server and its window outlive
    // every tmux command, and a reader waiting for the pipe's end would wait
    // for them.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Terminal term(store.dir(), session(store, "ann@acme.example"));
    ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << term.screen();
    close(pipe_fds[1]);
    pollfd end{pipe_fds[0], POLLIN, 0};
    EXPECT_EQ(poll(&end, 1, 0), 1);
    EXPECT_TRUE(end.revents & POLLHUP) << "a process of the terminal still holds the pipe";
    close(pipe_fds[0]);
}

TEST_F(PasswdTerminal, RefusesToReadWhenEchoCannotBeSwitchedOff) {
    // An stty that saves the settings but switches nothing off.
    const std::string fake = fake_stty("fake-stty",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = -g ]; then exec '" +
                                           on_path("stty") +
                                           "' -g; fi\n"
                                           "exit 0\n");
    struct Case {
        const char* name;
        std::string prefix;
        std::string refusal;
    };
    const Case cases[] = {
        {"stty missing from PATH", "env PATH=/nonexistent",
         "cannot switch off the terminal's echo (cannot run stty: No such file or directory); nothing changed"},
        {"stty that leaves echo on", "env PATH=" + fake,
         "cannot switch off the terminal's echo (`stty -echo` did not switch echo off); nothing changed"},
    };
    for (const Case& c : cases) {
        Terminal term(store.dir(), session(store, "ann@acme.example", c.prefix));
        // Nothing is typed: the program must end without reading.
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();
        const std::string screen = term.screen();
        // No prompt: the program refuses before it asks.
        EXPECT_NE(screen.find(c.refusal + "\nEXIT:1\nECHO:on"), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("New password"), std::string::npos) << c.name << screen;
        EXPECT_EQ(store.dump(), before) << c.name;
    }
}

TEST_F(PasswdTerminal, StoppedAtThePromptTheShellEchoesAndContinuedTheProgramDoesNot) {
    struct Case {
        const char* name;
        std::string shell;
        bool at_repeat;  // stopped at the second prompt
        // Stopped by a SIGTSTP sent with kill, not by Ctrl-Z: the terminal
        // then discards nothing typed of its own accord.
        bool by_kill = false;
    };
    // bash puts its own settings back when a job stops; dash leaves the
    // terminal as the job left it.
    const Case cases[] = {
        {"bash, first prompt", on_path("bash") + " --norc --noprofile -i", false},
        {"sh, first prompt", on_path("dash") + " -i", false},
        {"sh, second prompt", on_path("dash") + " -i", true},
        {"bash, first prompt, SIGTSTP from kill", on_path("bash") + " --norc --noprofile -i", false, true},
    };
    const std::string password = "typed secret one two";
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        // The program writes down its pid as it starts, for the kill.
        const std::string pid_file = fresh.dir() + "/program.pid";
        Terminal term(fresh.dir(), job_shell(fresh, c.shell));
        ASSERT_TRUE(term.wait_for("jobshell$")) << c.name << term.screen();
        term.type("sh -c 'echo $$ > \"" + pid_file + "\"; exec \"$0\" \"$@\"' '" + kPasswd + "' ann@acme.example");
        term.keys({"Enter"});
        const std::string prompt = c.at_repeat ? "Repeat:" : "New password for ann@acme.example:";
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
        if (c.at_repeat) {
            term.type(password);
            term.keys({"Enter"});
            ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        }
        term.type("partly typed secret");
        if (c.by_kill) {
            // The keys go in before the signal (a signal can overtake keys
            // the terminal has not taken in yet).
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pid_t program = 0;
            std::ifstream(pid_file) >> program;
            ASSERT_GT(program, 0) << c.name;
            kill(program, SIGTSTP);
        } else {
            term.keys({"C-z"});
        }
        // The shell has the terminal again, and it echoes.
        ASSERT_TRUE(term.wait_for("jobshell$", 2)) << c.name << term.screen();
        term.type(kEchoCheck);
        term.keys({"Enter"});
        // Each command line is typed once the shell asks for it: keys that
        // come earlier are the terminal's to echo, not the shell's.
        ASSERT_TRUE(term.wait_for("jobshell$", 3)) << c.name << term.screen();
        EXPECT_NE(term.screen().find("\nECHO:on\n"), std::string::npos) << c.name << term.screen();
        // Continued, the program asks again (the terminal dropped the line
        // half typed) and reads without echo.
        term.type("fg");
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for(prompt, 2)) << c.name << term.screen();
        if (!c.at_repeat) {
            term.type(password);
            term.keys({"Enter"});
            ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        }
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("jobshell$", 4)) << c.name << term.screen();
        term.type("echo \"EXIT:$?\"; " + kEchoCheck);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("ECHO:", 2)) << c.name << term.screen();

        const std::string screen = term.screen();
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("typed"), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("ECHO:off"), std::string::npos) << c.name << screen;
        EXPECT_NE(screen.find("\nEXIT:0\nECHO:on\n"), std::string::npos) << c.name << screen;
        auto cred = fresh.get(Keyspace::prov_cred("acct-ann"));
        ASSERT_TRUE(cred) << c.name;
        EXPECT_TRUE(verifies_independently(*cred, password)) << c.name;
        EXPECT_FALSE(verifies_independently(*cred, "partly typed secret" + password)) << c.name;
    }
}

TEST_F(PasswdTerminal, InTheBackgroundTheProgramWaitsForTheForegroundBeforeItAsks) {
    struct Case {
        const char* name;
        bool started_in_background;  // else stopped at the prompt, then `bg`
    };
    const Case cases[] = {
        {"continued in the background by bg", false},
        {"started in the background", true},
    };
    // Waits in the shell until the job it last put in the background stops.
    const std::string until_stopped =
        "until ps -o stat= -p $! | grep -q T; do sleep 0.1; done; echo JOB-STOP''PED";
    const std::string password = "typed secret one two";
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        Terminal term(fresh.dir(), job_shell(fresh, on_path("bash") + " --norc --noprofile -i"));
        ASSERT_TRUE(term.wait_for("jobshell$")) << c.name << term.screen();
        std::size_t prompts = 1;  // the shell's
        if (c.started_in_background) {
            term.type("'" + kPasswd + "' ann@acme.example &");
            term.keys({"Enter"});
        } else {
            term.type("'" + kPasswd + "' ann@acme.example");
            term.keys({"Enter"});
            ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
            term.type("partly typed secret");
            term.keys({"C-z"});
            ASSERT_TRUE(term.wait_for("jobshell$", ++prompts)) << c.name << term.screen();
            term.type("bg");
            term.keys({"Enter"});
        }
        ASSERT_TRUE(term.wait_for("jobshell$", ++prompts)) << c.name << term.screen();
        // It does not take the terminal from the shell: it stops.
        term.type(until_stopped);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("JOB-STOPPED")) << c.name << term.screen();
        ASSERT_TRUE(term.wait_for("jobshell$", ++prompts)) << c.name << term.screen();
        term.type(kEchoCheck);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("jobshell$", ++prompts)) << c.name << term.screen();
        EXPECT_NE(term.screen().find("\nECHO:on\n"), std::string::npos) << c.name << term.screen();
        const std::size_t asked = c.started_in_background ? 1 : 2;
        term.type("fg");
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:", asked)) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("jobshell$", ++prompts)) << c.name << term.screen();
        term.type("echo \"EXIT:$?\"; " + kEchoCheck);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("ECHO:", 2)) << c.name << term.screen();

        const std::string screen = term.screen();
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("typed"), std::string::npos) << c.name << screen;
        EXPECT_EQ(screen.find("ECHO:off"), std::string::npos) << c.name << screen;
        EXPECT_NE(screen.find("\nEXIT:0\nECHO:on\n"), std::string::npos) << c.name << screen;
        auto cred = fresh.get(Keyspace::prov_cred("acct-ann"));
        ASSERT_TRUE(cred) << c.name;
        EXPECT_TRUE(verifies_independently(*cred, password)) << c.name;
    }
}

// Only the terminal's foreground may discard what was typed: in the
// background, that input is the shell's (and a program that may change the
// terminal there, one that ignores SIGTTOU, would discard it). Here the
// program is left behind in a process group of its own that no shell looks
// after, so it cannot be stopped to wait for the foreground: it ends at once,
// while the shell runs a command and a command line is typed ahead for it.
TEST_F(PasswdTerminal, EndingInTheBackgroundItLeavesTheShellsTypedInputAlone) {
    Terminal term(store.dir(), job_shell(store, on_path("bash") + " --norc --noprofile -i"));
    ASSERT_TRUE(term.wait_for("jobshell$")) << term.screen();
    // A shell without job control starts the program in the background of
    // its own job with the terminal as its input, then ends after a second;
    // the job shell then takes the terminal back and runs a command that
    // reads nothing for a while.
    term.type("sh -c 'exec 3<&0; trap \"\" TTOU; \"$0\" ann@acme.example <&3 & sleep 1' '" + kPasswd +
              "'; echo WAIT''ING; sleep 4");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << term.screen();
    ASSERT_TRUE(term.wait_for("WAITING")) << term.screen();
    // A command line for the shell, typed ahead: the program wakes to it in
    // the background and ends.
    term.type("echo TYPED''-AHEAD");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("the program is not in the terminal's foreground")) << term.screen();
    // The shell reads it once its command is done.
    EXPECT_TRUE(term.wait_for("\nTYPED-AHEAD\n")) << term.screen();
    EXPECT_NE(term.screen().find("\ncannot switch off the terminal's echo (the program is not in the terminal's "
                                 "foreground); nothing changed\n"),
              std::string::npos)
        << term.screen();
    EXPECT_EQ(store.dump(), before);
}

TEST_F(PasswdTerminal, RefusesToReadOnWhenEchoCannotBeSwitchedOffAfterAStop) {
    // An stty that works until the flag file appears; from then on `-echo`
    // switches nothing off.
    const std::string flag = store.dir() + "/echo-stays-on";
    const std::string fake = fake_stty("flaky-stty",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = -echo ] && [ -e '" +
                                           flag +
                                           "' ]; then exit 0; fi\n"
                                           "exec '" +
                                           on_path("stty") + "' \"$@\"\n");

    Terminal term(store.dir(), job_shell(store, on_path("dash") + " -i"));
    ASSERT_TRUE(term.wait_for("jobshell$")) << term.screen();
    term.type("PATH='" + fake + "' '" + kPasswd + "' ann@acme.example");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << term.screen();
    term.type("partly typed secret");
    term.keys({"C-z"});
    ASSERT_TRUE(term.wait_for("jobshell$", 2)) << term.screen();
    std::ofstream(flag) << "";
    term.type("fg");
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("jobshell$", 3)) << term.screen();
    term.type("echo \"EXIT:$?\"; " + kEchoCheck);
    term.keys({"Enter"});
    ASSERT_TRUE(term.wait_for("ECHO:")) << term.screen();

    const std::string screen = term.screen();
    EXPECT_NE(screen.find("\ncannot switch off the terminal's echo (`stty -echo` did not switch echo off); "
                          "nothing changed\n"),
              std::string::npos)
        << screen;
    EXPECT_EQ(occurrences(screen, "New password for"), 1u) << screen;
    EXPECT_NE(screen.find("\nEXIT:1\nECHO:on\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
    EXPECT_EQ(store.dump(), before);
}

// Keys typed before echo goes off (ahead of the first prompt, or as the job
// is continued with `fg`) were shown by the terminal: they are discarded and
// never become part of the password, while what is typed once the prompt
// shows is the password. "Before" is held still by an stty on PATH that,
// once the hold file is there, waits for the test before it switches echo off.
TEST_F(PasswdTerminal, WhatWasTypedBeforeEchoWentOffIsNotThePassword) {
    const std::string hold = store.dir() + "/hold";
    const std::string held = store.dir() + "/held";
    const std::string go_on = store.dir() + "/go-on";
    const std::string fake = fake_stty("echo-off-held-stty",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = -echo ] && [ -e '" +
                                           hold + "' ]; then\n  : > '" + held + "'\n  until [ -e '" + go_on +
                                           "' ]; do sleep 0.01; done\nfi\n"
                                           "exec '" +
                                           on_path("stty") + "' \"$@\"\n");
    struct Case {
        const char* name;
        bool continued;     // held as the job is continued after a stop at the first prompt; else as it starts
        std::string ahead;  // typed while held
    };
    const Case cases[] = {
        {"typed ahead of the first prompt", false, "ahead "},
        {"a line typed ahead of the first prompt", false, "ahead entry\n"},
        {"typed as the job is continued", true, "ahead "},
    };
    const std::string password = "typed secret one two";
    for (const Case& c : cases) {
        testing::FreshStore fresh;
        seed_accounts(fresh);
        for (const std::string& file : {hold, held, go_on}) std::filesystem::remove(file);
        if (!c.continued) std::ofstream(hold) << "";
        Terminal term(fresh.dir(), job_shell(fresh, on_path("bash") + " --norc --noprofile -i"));
        ASSERT_TRUE(term.wait_for("jobshell$")) << c.name << term.screen();
        term.type("PATH='" + fake + "':\"$PATH\" '" + kPasswd + "' ann@acme.example");
        term.keys({"Enter"});
        std::size_t asked = 1, shell_prompts = 1;
        if (c.continued) {
            ASSERT_TRUE(term.wait_for("New password for ann@acme.example:")) << c.name << term.screen();
            term.keys({"C-z"});
            ASSERT_TRUE(term.wait_for("jobshell$", ++shell_prompts)) << c.name << term.screen();
            std::ofstream(hold) << "";
            term.type("fg");
            term.keys({"Enter"});
            ++asked;
        }
        ASSERT_TRUE(Terminal::wait_until([&] { return std::filesystem::exists(held); })) << c.name << term.screen();
        term.type(c.ahead);
        // Echo is still on: the terminal shows it.
        ASSERT_TRUE(term.wait_for("ahead")) << c.name << term.screen();
        std::ofstream(go_on) << "";
        ASSERT_TRUE(term.wait_for("New password for ann@acme.example:", asked)) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("Repeat:")) << c.name << term.screen();
        term.type(password);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("jobshell$", ++shell_prompts)) << c.name << term.screen();
        term.type("echo \"EXIT:$?\"; " + kEchoCheck);
        term.keys({"Enter"});
        ASSERT_TRUE(term.wait_for("ECHO:")) << c.name << term.screen();

        const std::string screen = term.screen();
        EXPECT_EQ(screen.find("secret"), std::string::npos) << c.name << screen;
        EXPECT_NE(screen.find("\nEXIT:0\nECHO:on\n"), std::string::npos) << c.name << screen;
        auto cred = fresh.get(Keyspace::prov_cred("acct-ann"));
        ASSERT_TRUE(cred) << c.name;
        EXPECT_TRUE(verifies_independently(*cred, password)) << c.name;
    }
}

}  // namespace
}  // namespace korvel
