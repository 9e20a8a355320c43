#include "tests/namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// A line without its indentation: a block in a list item is indented as the item's text is.
bool read_line(std::istream& text, std::string& line)
{
    if (!std::getline(text, line))
        return false;
    line.erase(0, line.find_first_not_of(" \t"));
    return true;
}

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

// A fenced block right after its marker line; a block that is not closed counts as none.
std::vector<std::string> readme_commands(const std::string& key)
{
    std::ifstream readme(QALBOT_README);
    const std::string marker = "<!-- test: " + key + ",";
    // Up to the marker; where there is none, the read of the block's first line fails.
    std::string line;
    while (read_line(readme, line) && line.rfind(marker, 0) != 0)
        continue;
    if (!read_line(readme, line) || line != "```sh")
        return {};
    std::vector<std::string> commands;
    while (read_line(readme, line)) {
        if (line == "```")
            return commands;
        // A # at the start of the line or after a blank starts a comment, as in sh.
        std::string command;
        for (std::size_t at = 0; at < line.size(); ++at) {
            if (line[at] == '#' && (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t'))
                break;
            command += line[at];
        }
        command.erase(command.find_last_not_of(" \t") + 1);
        if (!command.empty())
            commands.push_back(command);
    }
    return {};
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
        || run_command({"nsenter", "--version"}) != 0 || run_command({"setpriv", "--version"}) != 0
        || run_command({"strace", "-V"}) != 0)
        why = "needs iproute2, util-linux and strace";
    if (!why.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << why << " (a skip counts as a failure in CI)";
        GTEST_SKIP() << why;
    }

    sender = new_namespace();
    receiver = new_namespace();
    ASSERT_FALSE(sender.empty() || receiver.empty());
    // The names a host's first link has, so that the README's commands run as written. The
    // kernel makes the peer in the receiver's namespace, where its name is free.
    sender_link = "eth0";
    const std::string receiver_link = "eth0";
    const std::vector<std::vector<std::string>> setup = {
        // ip opens a netns argument with a slash in it as a file.
        in_namespace(sender, {"ip", "link", "add", sender_link, "type", "veth", "peer", "name", receiver_link, "netns", receiver}),
        in_namespace(sender, {"ip", "addr", "add", std::string(SENDER_ADDRESS) + "/24", "dev", sender_link}),
        in_namespace(receiver, {"ip", "addr", "add", std::string(RECEIVER_ADDRESS) + "/24", "dev", receiver_link}),
        in_namespace(sender, {"ip", "link", "set", "lo", "up"}),
        in_namespace(receiver, {"ip", "link", "set", "lo", "up"}),
        in_namespace(sender, {"ip", "link", "set", sender_link, "up"}),
        in_namespace(receiver, {"ip", "link", "set", receiver_link, "up"}),
        // The limited broadcast is routed like any other address: without a route it cannot leave.
        in_namespace(sender, {"ip", "route", "add", "default", "dev", sender_link}),
    };
    ASSERT_NO_FATAL_FAILURE(set_up_all(setup));
}

void NetworkNamespaces::TearDown()
{
    if (daemon_pid > 0)
        stop_daemon();
    for (int socket : sockets)
        close(socket);
    for (const auto& scratch : scratch_files)
        close(scratch.second);
    // The last hold on each, unless a process still runs in it.
    for (int handle : namespaces)
        close(handle);
}

// Made by this thread and left at once: the descriptor is the namespace's only hold outside
// the processes run in it, and it closes with the test process however that ends.
std::string NetworkNamespaces::new_namespace()
{
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0) {
        ADD_FAILURE() << "cannot open this thread's network namespace: " << std::strerror(errno);
        return "";
    }
    int held = -1;
    int error = 0;
    if (unshare(CLONE_NEWNET) != 0)
        error = errno;
    else {
        held = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (held < 0)
            error = errno;
        // Everything after runs in the machine's own namespace again, or not at all.
        if (setns(home, CLONE_NEWNET) != 0)
            std::abort();
    }
    close(home);
    if (held < 0) {
        ADD_FAILURE() << "cannot make a network namespace: " << std::strerror(error);
        return "";
    }
    namespaces.push_back(held);
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);
}

// In memory, and held by this process alone, as the namespaces are. Each process that opens it
// by its path has an offset of its own. Only root may open another process's /proc/PID/fd, so
// those that write it must run as root: strace does, before it starts what it traces.
std::string NetworkNamespaces::scratch_file(const std::string& name)
{
    auto known = scratch_files.find(name);
    if (known == scratch_files.end()) {
        int file = memfd_create(name.c_str(), MFD_CLOEXEC);
        if (file < 0) {
            ADD_FAILURE() << "cannot make the scratch file " << name << ": " << std::strerror(errno);
            return "";
        }
        known = scratch_files.emplace(name, file).first;
    }
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(known->second);
}

std::vector<std::string> NetworkNamespaces::in_namespace(const std::string& netns, const std::vector<std::string>& command)
{
    // Without --pid, nsenter does not fork: what it runs takes its place.
    std::vector<std::string> entered = {"nsenter", "--net=" + netns, "--"};
    entered.insert(entered.end(), command.begin(), command.end());
    return entered;
}

void NetworkNamespaces::start_daemon(const daemon_launch& launch)
{
    std::vector<std::string> argv = in_namespace(sender, {"unshare", "--mount", "--uts"});
    if (launch.uptime) {
        // The boot clock of a new time namespace is set ahead by the difference.
        timespec since_boot;
        clock_gettime(CLOCK_BOOTTIME, &since_boot);
        boot_clock_ahead = *launch.uptime - since_boot.tv_sec;
        argv.insert(argv.end(), {"--time", "--boottime", std::to_string(boot_clock_ahead)});
    }
    const std::string start = launch.standard_input_closed ? "exec \"$@\" <&-" : "exec \"$@\"";
    // The services file and the program are put in a tmpfs that only the daemon's mount namespace
    // sees, and go with it: the kernel binds no file of another mount namespace, such as one of
    // this process's by /proc/PID/fd. Both are reached by all there, for a daemon run as another
    // user: below a folder that only root may search (a home), an emulator cannot name the
    // program it runs, and the sanitizers then say so on standard error. The program is held
    // open first, since the tmpfs hides it where the tree lies under /tmp.
    const std::string::size_type slash = launch.program.rfind('/');
    const std::string program = "/tmp/" + (slash == std::string::npos ? launch.program : launch.program.substr(slash + 1));
    argv.insert(argv.end(), {"--", "sh", "-c",
        "exec 9<\"$3\" && printf %s \"$1\" >/proc/sys/kernel/hostname && mount -t tmpfs daemon /tmp"
        " && printf %s \"$2\" >/tmp/services && chmod 0644 /tmp/services && mount --bind /tmp/services /etc/services"
        " && : >\"$4\" && mount --no-canonicalize --bind /proc/self/fd/9 \"$4\" && exec 9<&- && shift 4 && " + start,
        "launch", launch.host_name, launch.services, launch.program, program});
    // The daemon's own parent may be strace, or unshare, which forks for a time namespace: it
    // dies with that parent, which dies with this process. A change of user clears the signal,
    // so the setpriv that changes it sets it; another setpriv after it would run without the
    // capabilities that the change keeps until the daemon's exec.
    std::vector<std::string> wrapper = launch.wrapper;
    auto changes_user = std::find(wrapper.rbegin(), wrapper.rend(), "setpriv");
    if (changes_user != wrapper.rend())
        wrapper.insert(changes_user.base(), {"--pdeathsig", "KILL"});
    else
        wrapper.insert(wrapper.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    std::istringstream emulator(QALBOT_EMULATOR);
    for (std::string word; emulator >> word;)
        argv.push_back(word);
    argv.push_back(program);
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
    // Killed with the test however it ends, even by SIGKILL: the signal that setpriv sets holds
    // through the execs of nsenter, unshare and sh. (A fork of this process and a prctl in the
    // child would do the same, but under qemu-user the forked child of a foreign test program
    // can hang before its exec.)
    std::vector<std::string> held = {"setpriv", "--pdeathsig", "KILL", "--"};
    held.insert(held.end(), argv.begin(), argv.end());
    std::vector<char*> pointers = argv_pointers(held);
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
    int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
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
    std::vector<std::string> command = {"ip"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    set_up(in_namespace(sender, command));
}

std::string NetworkNamespaces::add_second_network()
{
    const std::string second = new_namespace();
    if (second.empty())
        return second;
    second_link = "eth1";
    const std::string peer_link = "eth0";
    set_up_all({
        in_namespace(sender, {"ip", "link", "add", second_link, "type", "veth", "peer", "name", peer_link, "netns", second}),
        in_namespace(sender, {"ip", "addr", "add", std::string(SECOND_SENDER_ADDRESS) + "/24", "dev", second_link}),
        in_namespace(second, {"ip", "addr", "add", std::string(SECOND_PEER_ADDRESS) + "/24", "dev", peer_link}),
        in_namespace(second, {"ip", "link", "set", "lo", "up"}),
        in_namespace(sender, {"ip", "link", "set", second_link, "up"}),
        in_namespace(second, {"ip", "link", "set", peer_link, "up"}),
    });
    return second;
}
