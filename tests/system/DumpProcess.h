// ganderdump (or another program) as a child process of a test, its
// standard output and error read into strings, for the tests that run the
// built programs as a whole. GANDERDUMP_PATH names the built ganderdump.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace gander {

namespace gander_test {

using namespace std::chrono_literals;

// A file descriptor that closes with its owner.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Close();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }

  int Get() const { return FFd; }
  void Close() {
    if (FFd >= 0) {
      close(FFd);
      FFd = -1;
    }
  }

 private:
  int FFd = -1;
};

// ganderdump as a child process with its standard output and error read
// into strings. Killed and reaped if still running when it goes.
class TDumpProcess {
 public:
  // How the test treats the program's standard output.
  enum class TOutput {
    Read,      // read as it comes
    Unread,    // a pipe nobody reads until the program has ended
    FullPipe,  // as Unread, and already full when the program starts
  };

  // ganderdump (the built one, or a copy at program) with args, started by
  // the given launcher command if any.
  explicit TDumpProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& launcher = {},
                        TOutput output = TOutput::Read,
                        const std::string& program = GANDERDUMP_PATH)
      : FHoldOutput(output != TOutput::Read) {
    std::vector<std::string> argv = launcher;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
      pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    FOut = TFd(outPipe[0]);
    FErr = TFd(errPipe[0]);
    TFd outWrite(outPipe[1]);
    TFd errWrite(errPipe[1]);
    if (output == TOutput::FullPipe) {
      Fill(outWrite.Get());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    // The child starts with the signals as a shell would give them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error =
        posix_spawn(&FPid, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      FPid = -1;
      ADD_FAILURE() << "cannot start " << program;
    }
  }

  ~TDumpProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }

  TDumpProcess(const TDumpProcess&) = delete;
  TDumpProcess& operator=(const TDumpProcess&) = delete;

  // Reads until standard error holds text; false when it does not within
  // the bound or the streams end first.
  bool WaitForError(const std::string& text, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (FErrText.find(text) == std::string::npos) {
      if (!Pump(deadline)) {
        return false;
      }
    }
    return true;
  }

  // Reads the streams to their end (an unread output only once the program
  // has ended) and reaps the child: its exit status, or -1 when it did not
  // end within the bound (it is killed then) or died of a signal.
  // whileWaiting, if given, runs about every 100 ms until then.
  int Wait(std::chrono::milliseconds bound = 20s, const std::function<void()>& whileWaiting = {}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (Open()) {
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + 100ms);
      if (!Pump(next) && (std::chrono::steady_clock::now() >= deadline || !Open())) {
        break;
      }
      if (whileWaiting && Open()) {
        whileWaiting();
      }
    }
    if (FPid <= 0) {
      return -1;
    }
    if (Open()) {
      ADD_FAILURE() << "the program did not end within the bound";
      kill(FPid, SIGKILL);
    }
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    // The writer is gone: what it left in the pipe ends there.
    FHoldOutput = false;
    while (FOut.Get() >= 0 && Pump(std::chrono::steady_clock::now() + 10s)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int signal) const { kill(FPid, signal); }
  pid_t Pid() const { return FPid; }
  // From now on the test reads the output that it held back.
  void ReadOutput() { FHoldOutput = false; }

  // Bytes the program wrote to an unread output that wait in the pipe.
  int OutputWaiting() const {
    int bytes = 0;
    return ioctl(FOut.Get(), FIONREAD, &bytes) == 0 ? bytes : -1;
  }
  // The filler a full pipe held before the program wrote to it.
  static constexpr char Filler = '#';

  const std::string& Out() const { return FOutText; }
  const std::string& Err() const { return FErrText; }

 private:
  // Whether a stream the test reads now is still open.
  bool Open() const { return (!FHoldOutput && FOut.Get() >= 0) || FErr.Get() >= 0; }

  // Writes filler into the pipe until it takes no more.
  static void Fill(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string filler(4096, Filler);
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    // Whatever fits of a smaller piece, so that not even one row goes in.
    while (write(fd, filler.data(), 1) > 0) {
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }

  // One wait for data on the streams the test reads; false at the deadline
  // or when they have ended.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{FHoldOutput ? -1 : FOut.Get(), POLLIN, 0}, {FErr.Get(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      return errno == EINTR;
    }
    ReadFrom(fds[0], FOut, FOutText);
    ReadFrom(fds[1], FErr, FErrText);
    return true;
  }

  static void ReadFrom(const pollfd& fd, TFd& stream, std::string& text) {
    if (fd.fd < 0 || fd.revents == 0) {
      return;
    }
    char buffer[4096];
    const ssize_t bytes = read(fd.fd, buffer, sizeof buffer);
    if (bytes > 0) {
      text.append(buffer, static_cast<size_t>(bytes));
    } else if (bytes == 0 || errno != EINTR) {
      stream.Close();
    }
  }

  bool FHoldOutput;
  pid_t FPid = -1;
  TFd FOut;
  TFd FErr;
  std::string FOutText;
  std::string FErrText;
};

}  // namespace gander_test

}  // namespace gander
