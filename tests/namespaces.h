#pragma once

// Throwaway network namespaces for running the real daemon: a sender and a receiver joined
// by a veth pair. Nothing here ever touches the machine's own network namespace. They have no
// names: the test process, and what it starts in them, alone hold them, so the kernel frees
// them however those end. What it starts ends with it, even when it is killed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

constexpr const char* SENDER_ADDRESS = "192.0.2.1";
constexpr const char* RECEIVER_ADDRESS = "192.0.2.2";
constexpr const char* SECOND_SENDER_ADDRESS = "198.51.100.1";
constexpr const char* SECOND_PEER_ADDRESS = "198.51.100.2";
// The port that the real services database gives; tests that need another say so.
constexpr unsigned WHO_PORT = 513;

// A wrapper under which each sleep of the daemon returns after a second, without sleeping,
// so that its cycles come a second apart. Held in a delay, strace does not pass SIGTERM on:
// a test ends such a daemon from inside, by a send that fails.
inline const std::vector<std::string> SECOND_LONG_CYCLES = {"strace", "-qq", "-o", "/dev/null",
    "-e", "trace=/clock_nanosleep", "-e", "inject=/clock_nanosleep:delay_enter=1000000:retval=0", "--"};

struct daemon_launch {
    std::string host_name = "sender";
    std::string services = "who\t513/udp\twhod\n";
    std::vector<std::string> wrapper;  // run in front of the daemon, e.g. strace or setpriv
    std::string program = QALBOT_PATH;
    std::vector<std::string> arguments;
    // A terminal makes the C library line-buffer standard output, so writes show when made.
    bool output_to_terminal = false;
    // As a supervisor may start it: the daemon's first descriptor is free.
    bool standard_input_closed = false;
    // Seconds since boot as the daemon's clocks tell them, in a time namespace of its own.
    std::optional<long long> uptime;
};

struct daemon_outcome {
    bool exited = false;
    int exit_status = -1;
    std::string standard_output;
    std::string standard_error;
};

struct received_datagram {
    std::size_t length;
    unsigned char bytes[128];
    sockaddr_in source;
    in_addr destination;
};

// Runs a command to its end; its output goes to the test's own standard error.
int run_command(const std::vector<std::string>& argv);
// The first child of a process, as the kernel lists it; 0 while there is none.
pid_t only_child(pid_t parent);
// The commands of the README's block marked "<!-- test: KEY, ...", to run as written: its
// lines but the empty ones and comments. Empty when the README has no such block.
std::vector<std::string> readme_commands(const std::string& key);

class NetworkNamespaces : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the daemon in the sender namespace, in a mount and host-name namespace of its own.
    void start_daemon(const daemon_launch& launch);
    // Waits for the daemon to end by itself; stops it and fails the test if it does not.
    daemon_outcome wait_for_exit();
    // Stops a daemon that is still running and collects what it wrote.
    daemon_outcome stop_daemon();

    // A command as run in one of the namespaces, e.g. by run_command.
    static std::vector<std::string> in_namespace(const std::string& netns, const std::vector<std::string>& command);
    // A UDP socket in one of the namespaces, bound to the port on every address.
    int bound_socket(const std::string& netns, unsigned port);
    // Patient by default: a daemon under qemu-user, the sanitizers and strace, on a machine
    // that runs suites side by side, takes many seconds to send its first datagram.
    std::optional<received_datagram> receive(int socket, int timeout_seconds = 30);

    void remove_default_route();
    // A third namespace, joined to the sender by a second veth pair on another subnet, as a
    // host with two networks has; its path.
    std::string add_second_network();
    // Runs ip with these arguments in the sender's namespace.
    void sender_ip(const std::vector<std::string>& arguments);
    // A path to a scratch file, the same for the same name, that a process run as root can open
    // while the test runs, and whose content the test reads back. The file has no name on
    // disk: it goes with the test process however that ends.
    std::string scratch_file(const std::string& name);
    // The process started by start_daemon: the daemon, or the first of its wrappers.
    pid_t started_process() const { return daemon_pid; }
    // How far the daemon's boot clock is set ahead of this machine's, in seconds.
    long long boot_clock_offset() const { return boot_clock_ahead; }
    // Whether the daemon has written anything to standard output that can be read now.
    bool standard_output_pending() const;

    // The namespaces, by paths that other processes can open while the test runs.
    std::string sender;
    std::string receiver;
    // The names of the sender's links: to the receiver, and to the second network. The same in
    // every test, as on a real host: each test's namespaces are its own.
    std::string sender_link;
    std::string second_link;

private:
    std::string new_namespace();
    void spawn_capturing_output(const std::vector<std::string>& argv, bool output_to_terminal);
    daemon_outcome collect(int status);

    std::map<std::string, int> scratch_files;
    pid_t daemon_pid = -1;
    long long boot_clock_ahead = 0;
    int daemon_stdout = -1;
    int daemon_stderr = -1;
    std::vector<int> sockets;
    std::vector<int> namespaces;
};
