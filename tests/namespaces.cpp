#include "tests/namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::vector<char*> argv_pointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

std::string read_all(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

int counter;

}

int run_command(const std::vector<std::string>& argv)
{
    pid_t pid;
    std::vector<char*> pointers = argv_pointers(argv);
    if (posix_spawnp(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

pid_t only_child(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    children >> child;
    return child;
}

static void set_up(const std::vector<std::string>& command)
{
    std::string shown;
    for (const std::string& word : command)
        shown += " " + word;
    ASSERT_EQ(run_command(command), 0) << "could not set up the namespaces:" << shown;
}

// Runs the commands in order, up to the first that fails.
static void set_up_all(const std::vector<std::vector<std::string>>& commands)
{
    for (const std::vector<std::string>& command : commands)
        ASSERT_NO_FATAL_FAILURE(set_up(command));
}

void NetworkNamespaces::SetUp()
{
    // Namespaces and veth links need root; CI runs as root, where a skip would hide a fault.
    std::string why;
    if (geteuid() != 0)
        why = "needs root to create network namespaces";
    else if (run_command({"ip", "-V"}) != 0 || run_command({"unshare", "--version"}) != 0
        || run_command({"strace", "-V"}) != 0)
        why = "needs iproute2, util-linux and strace";
    if (!why.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << why << " (a skip counts as a failure in CI)";
        GTEST_SKIP() << why;
    }

    tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    sender = "qalbot-send-" + tag;
    receiver = "qalbot-recv-" + tag;
    namespaces = {sender, receiver};
    sender_link = "qs" + tag;
    const std::string receiver_link = "qr" + tag;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "netns", "add", sender},
        {"ip", "netns", "add", receiver},
        {"ip", "-n", sender, "link", "add", sender_link, "type", "veth", "peer", "name", receiver_link, "netns", receiver},
        {"ip", "-n", sender, "addr", "add", std::string(SENDER_ADDRESS) + "/24", "dev", sender_link},
        {"ip", "-n", receiver, "addr", "add", std::string(RECEIVER_ADDRESS) + "/24", "dev", receiver_link},
        {"ip", "-n", sender, "link", "set", "lo", "up"},
        {"ip", "-n", receiver, "link", "set", "lo", "up"},
        {"ip", "-n", sender, "link", "set", sender_link, "up"},
        {"ip", "-n", receiver, "link", "set", receiver_link, "up"},
        // The limited broadcast is routed like any other address: without a route it cannot leave.
        {"ip", "-n", sender, "route", "add", "default", "dev", sender_link},
    };
    ASSERT_NO_FATAL_FAILURE(set_up_all(setup));

    char scratch[] = "/tmp/qalbot-test-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_directory = scratch;
}

void NetworkNamespaces::TearDown()
{
    if (daemon_pid > 0)
        stop_daemon();
    for (int socket : sockets)
        close(socket);
    if (!scratch_directory.empty())
        run_command({"rm", "-rf", scratch_directory});
    for (const std::string& name : namespaces)
        run_command({"ip", "netns", "delete", name});
}

void NetworkNamespaces::start_daemon(const daemon_launch& launch)
{
    const std::string services_file = scratch_directory + "/services";
    std::ofstream(services_file) << launch.services;
    ASSERT_EQ(chmod(services_file.c_str(), 0644), 0);

    std::vector<std::string> argv = {"ip", "netns", "exec", sender, "unshare", "--mount", "--uts"};
    if (launch.uptime) {
        // The boot clock of a new time namespace is set ahead by the difference.
        timespec since_boot;
        clock_gettime(CLOCK_BOOTTIME, &since_boot);
        boot_clock_ahead = *launch.uptime - since_boot.tv_sec;
        argv.insert(argv.end(), {"--time", "--boottime", std::to_string(boot_clock_ahead)});
    }
    const std::string start = launch.standard_input_closed ? "exec \"$@\" <&-" : "exec \"$@\"";
    argv.insert(argv.end(), {"--", "sh", "-c",
        "printf %s \"$1\" >/proc/sys/kernel/hostname && mount --bind \"$2\" /etc/services && shift 2 && " + start,
        "launch", launch.host_name, services_file});
    argv.insert(argv.end(), launch.wrapper.begin(), launch.wrapper.end());
    std::istringstream emulator(QALBOT_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    argv.push_back(launch.program);
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    spawn_capturing_output(argv, launch.output_to_terminal);
}

// The daemon's standard output: a pipe, or a raw terminal that passes bytes unchanged.
static bool open_output(int ends[2], bool terminal)
{
    if (!terminal)
        return pipe2(ends, O_CLOEXEC) == 0;
    ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0)
        return false;
    ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (ends[1] < 0 || tcgetattr(ends[1], &raw) != 0)
        return false;
    cfmakeraw(&raw);
    return tcsetattr(ends[1], TCSANOW, &raw) == 0;
}

void NetworkNamespaces::spawn_capturing_output(const std::vector<std::string>& argv, bool output_to_terminal)
{
    int out[2], err[2];
    ASSERT_TRUE(open_output(out, output_to_terminal));
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Leak checking cannot run under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::vector<char*> pointers = argv_pointers(argv);
    int spawned = posix_spawnp(&daemon_pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    daemon_stdout = out[0];
    daemon_stderr = err[0];
    ASSERT_EQ(spawned, 0) << "could not start the daemon";
}

bool NetworkNamespaces::standard_output_pending() const
{
    pollfd readable = {daemon_stdout, POLLIN, 0};
    return poll(&readable, 1, 0) == 1;
}

daemon_outcome NetworkNamespaces::collect(int status)
{
    daemon_outcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.exit_status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.standard_output = read_all(daemon_stdout);
    outcome.standard_error = read_all(daemon_stderr);
    close(daemon_stdout);
    close(daemon_stderr);
    daemon_pid = -1;
    return outcome;
}

// Waits up to the given time for the process to end; true with its status once it has.
static bool ended_within(pid_t process, int milliseconds, int& status)
{
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (waitpid(process, &status, WNOHANG) == process)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

daemon_outcome NetworkNamespaces::wait_for_exit()
{
    // Generous: the daemon ends at once on every failure, but a loaded machine may be slow.
    int status;
    if (ended_within(daemon_pid, 30000, status))
        return collect(status);
    ADD_FAILURE() << "the daemon did not end by itself";
    return stop_daemon();
}

daemon_outcome NetworkNamespaces::stop_daemon()
{
    kill(daemon_pid, SIGTERM);
    int status = 0;
    if (ended_within(daemon_pid, 5000, status))
        return collect(status);
    // A stopped daemon cannot act on its tracer's SIGTERM, so neither of them ends.
    ADD_FAILURE() << "the daemon did not end on SIGTERM";
    if (pid_t child = only_child(daemon_pid))
        kill(child, SIGKILL);
    kill(daemon_pid, SIGKILL);
    waitpid(daemon_pid, &status, 0);
    return collect(status);
}

int NetworkNamespaces::bound_socket(const std::string& netns, unsigned port)
{
    // A socket stays in the namespace it was made in, so the test returns to its own at once.
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    int made = -1;
    if (home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (setns(home, CLONE_NEWNET) != 0)
            std::abort();
    }
    if (home >= 0)
        close(home);
    if (target >= 0)
        close(target);
    if (made < 0) {
        ADD_FAILURE() << "no socket in " << netns << ": " << std::strerror(errno);
        return -1;
    }
    sockets.push_back(made);
    int on = 1;
    setsockopt(made, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot bind port " << port << " in " << netns << ": " << std::strerror(errno);
    return made;
}

std::optional<received_datagram> NetworkNamespaces::receive(int socket, int timeout_seconds)
{
    pollfd ready = {socket, POLLIN, 0};
    if (poll(&ready, 1, timeout_seconds * 1000) != 1)
        return std::nullopt;
    received_datagram datagram{};
    // A marker past the datagram shows how much was written.
    std::memset(datagram.bytes, 0xA5, sizeof datagram.bytes);
    iovec buffer = {datagram.bytes, sizeof datagram.bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &datagram.source;
    message.msg_namelen = sizeof datagram.source;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = recvmsg(socket, &message, 0);
    if (length < 0)
        return std::nullopt;
    datagram.length = static_cast<std::size_t>(length);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO)
            datagram.destination = reinterpret_cast<in_pktinfo*>(CMSG_DATA(header))->ipi_addr;
    return datagram;
}

void NetworkNamespaces::remove_default_route()
{
    sender_ip({"route", "del", "default"});
}

void NetworkNamespaces::sender_ip(const std::vector<std::string>& arguments)
{
    std::vector<std::string> command = {"ip", "-n", sender};
    command.insert(command.end(), arguments.begin(), arguments.end());
    set_up(command);
}

std::string NetworkNamespaces::add_second_network()
{
    const std::string second = "qalbot-other-" + tag;
    namespaces.push_back(second);
    second_link = "qo" + tag;
    const std::string peer_link = "qp" + tag;
    set_up_all({
        {"ip", "netns", "add", second},
        {"ip", "-n", sender, "link", "add", second_link, "type", "veth", "peer", "name", peer_link, "netns", second},
        {"ip", "-n", sender, "addr", "add", std::string(SECOND_SENDER_ADDRESS) + "/24", "dev", second_link},
        {"ip", "-n", second, "addr", "add", std::string(SECOND_PEER_ADDRESS) + "/24", "dev", peer_link},
        {"ip", "-n", second, "link", "set", "lo", "up"},
        {"ip", "-n", sender, "link", "set", second_link, "up"},
        {"ip", "-n", second, "link", "set", peer_link, "up"},
    });
    return second;
}
