// A stand-in for rivirivevi in the tunnel supervision tests. It writes its process id,
// argument list and environment to $SCRIPTED_CHILD_RECORD (one "pid"/"arg"/"env" line
// each), then runs the
// commands of $SCRIPTED_CHILD_SCRIPT, one per line:
//   out TEXT / err TEXT   TEXT and a line feed on standard output / error, in one write
//   raw HEX               the bytes of HEX on standard output, nothing added
//   flood N               N lines of 100 bytes on standard output
//   rate N S TEXT         TEXT N times a second for S seconds, spread over 1 ms ticks
//   sleep MS              pause for MS milliseconds
//   touch PATH            create the file PATH (the test's sign that a step was reached)
//   wait                  wait for SIGTERM (or go on at once if one came already), then
//                         go on with the next command; SIGTERM never ends the program by
//                         itself, so a test's stop can never come too early
//   late MS TEXT          a grandchild that keeps standard output open writes TEXT MS
//                         later, after this program may have exited
//   exit N                exit with status N (the end of the script exits with 0)
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char **environ;

namespace {

volatile sig_atomic_t terminated = 0;

void onTerm(int) { terminated = 1; }

void writeAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += size_t(n);
    }
}

void waitFile(const std::string &path)
{
    while (::access(path.c_str(), F_OK) != 0)
        ::usleep(10000);
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // SIGTERM stays blocked except inside "wait", so none slips in between a check and a sleep.
    struct sigaction sa{};
    sa.sa_handler = onTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
    sigset_t term, unblocked;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &unblocked);
    sigdelset(&unblocked, SIGTERM);
    if (const char *record = std::getenv("SCRIPTED_CHILD_RECORD")) {
        // Written aside and renamed, so a test that sees the file sees all of it.
        const std::string aside = std::string(record) + ".part";
        {
            std::ofstream f(aside, std::ios::trunc);
            f << "pid " << ::getpid() << '\n';
            for (int i = 1; i < argc; ++i)
                f << "arg " << argv[i] << '\n';
            for (char **e = environ; *e; ++e)
                f << "env " << *e << '\n';
        }
        std::rename(aside.c_str(), record);
    }
    const char *scriptPath = std::getenv("SCRIPTED_CHILD_SCRIPT");
    if (!scriptPath)
        return 0;
    std::ifstream script(scriptPath);
    std::string line;
    while (std::getline(script, line)) {
        const size_t space = line.find(' ');
        const std::string cmd = line.substr(0, space);
        const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (cmd == "out") {
            writeAll(1, arg + "\n");
        } else if (cmd == "err") {
            writeAll(2, arg + "\n");
        } else if (cmd == "raw") {
            writeAll(1, unhex(arg));
        } else if (cmd == "flood") {
            const std::string line(99, 'x');
            for (int i = std::stoi(arg); i > 0; --i)
                writeAll(1, line + "\n");
        } else if (cmd == "rate") {
            const size_t a = arg.find(' '), b = arg.find(' ', a + 1);
            const long perSecond = std::stol(arg.substr(0, a));
            const long seconds = std::stol(arg.substr(a + 1, b - a - 1));
            const std::string text = arg.substr(b + 1) + "\n";
            timespec next{};
            ::clock_gettime(CLOCK_MONOTONIC, &next);
            long written = 0;
            for (long tick = 1; tick <= seconds * 1000; ++tick) {
                // One write per line, as rivirivevi does.
                for (const long due = perSecond * tick / 1000; written < due; ++written)
                    writeAll(1, text);
                next.tv_nsec += 1000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    ++next.tv_sec;
                }
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
        } else if (cmd == "sleep") {
            ::usleep(useconds_t(std::stoi(arg)) * 1000);
        } else if (cmd == "touch") {
            std::ofstream(arg).put('\n');
        } else if (cmd == "wait") {
            while (!terminated)
                ::sigsuspend(&unblocked);
        } else if (cmd == "unblock") {
            sa.sa_handler = SIG_DFL;
            ::sigaction(SIGTERM, &sa, nullptr);
            ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
        } else if (cmd == "waitfile") {
            waitFile(arg);
        } else if (cmd == "after") {
            const size_t gap = arg.find(' ');
            const std::string path = arg.substr(0, gap), text = arg.substr(gap + 1);
            if (::fork() == 0) {
                waitFile(path);
                writeAll(1, text + "\n");
                ::_exit(0);
            }
        } else if (cmd == "exit") {
            return std::stoi(arg);
        }
    }
    return 0;
}
