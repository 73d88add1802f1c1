// The real server and the real vidanectl in a private VIDANE_HOME, for tests that drive them
// as a user would: a child process with pipes (Child) and a fixture that registers the server in
// a fresh home and waits for it to end after each test (EndToEndTest).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "platform/registry_store.h"

namespace vidane::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string BuildPath(const char* relative) {
  const char* dir = std::getenv("VIDANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

// A child process with a pipe to its standard input and one from its standard output, working
// in `directory` when one is given.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& directory = "") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    CloseInput();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  // Sends one line and returns the answer line ("<eof>" when the child ended, "<timeout>").
  std::string Ask(const std::string& line) {
    std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "<eof>";
    return ReadLine();
  }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "<timeout>";
      char chunk[512];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void CloseInput() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  void Signal(int signal) { ::kill(pid_, signal); }
  int Wait() {
    if (status_ < 0 && pid_ > 0) ::waitpid(pid_, &status_, 0);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
  std::string buffer_;
};

// An environment variable set for as long as it lives; a server that a client starts meanwhile
// inherits it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() { ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
};

inline int RunToEnd(std::vector<std::string> argv) {
  Child c(std::move(argv));
  c.CloseInput();
  return c.Wait();
}

inline std::string LittleEndianHex(std::uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                v >> 24);
  return text;
}

// Bytes as the session writes blocks: two upper-case hex digits each.
inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The second block of a `send` or `query` answer ("... out2=HEX"); empty without one.
inline std::vector<std::uint8_t> Out2Bytes(const std::string& answer) {
  std::vector<std::uint8_t> bytes;
  const auto at = answer.find("out2=");
  if (at == std::string::npos) return bytes;
  for (std::size_t i = at + 5; i + 1 < answer.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(answer.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The handle of a "window 0x..." answer.
inline std::uint32_t HandleOf(const std::string& answer) {
  EXPECT_EQ(answer.rfind("window 0x", 0), 0u) << answer;
  return static_cast<std::uint32_t>(std::strtoul(answer.c_str() + 7, nullptr, 16));
}

// Every key below HKEY_CLASSES_ROOT.
inline void ListTree(vidane::platform::RegistryStore& store, const std::string& path,
                     std::vector<std::string>* out) {
  auto key = store.OpenKey(vidane::platform::RegistryRoot::kClassesRoot, path);
  if (!key) return;
  auto subkeys = store.ListSubkeys(key.value());
  if (!subkeys) return;
  for (const std::string& name : subkeys.value()) {
    std::string child = path.empty() ? name : path + "\\" + name;
    out->push_back(child);
    ListTree(store, child, out);
  }
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vidane-e2e-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    home_ = pattern;
    ::setenv("VIDANE_HOME", home_.c_str(), 1);
    server_ = BuildPath("src/server/vidanes");
    ctl_ = BuildPath("src/vidanectl/vidanectl");
    ASSERT_TRUE(fs::exists(server_)) << server_;
    ASSERT_TRUE(fs::exists(ctl_)) << ctl_;
    ASSERT_EQ(RunToEnd({server_, "-RegServer"}), 0);
  }
  void TearDown() override {
    WaitForServerEnd(std::chrono::seconds(10));
    ::unsetenv("VIDANE_HOME");
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  std::string SocketPath() const { return home_ + "/run/vidanes.sock"; }
  // The server removes its socket when it stops serving.
  bool WaitForServerEnd(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (fs::exists(SocketPath())) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The server process of this home (its executable, with this VIDANE_HOME), or -1.
  pid_t ServerPid() const {
    std::error_code ec;
    const fs::path executable = fs::canonical(server_, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code gone;
      if (fs::read_symlink(entry.path() / "exe", gone) != executable || gone) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(environ)),
                            std::istreambuf_iterator<char>());
      if (env.find("VIDANE_HOME=" + home_ + '\0') == std::string::npos) continue;
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
  }
  // Past the end of serving: the process itself has gone (and let go of the registry store).
  bool WaitForServerExit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (ServerPid() != -1) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Kills the server of this home (SIGKILL, as a crash would end it), waits until it has gone and
  // removes the socket it left.
  void KillServer() {
    const pid_t server = ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(WaitForServerExit(std::chrono::seconds(10)));
    fs::remove(SocketPath());
  }
  Child Session(bool spawn = true) {
    return spawn ? Child({ctl_, "session"}) : Child({ctl_, "session", "--no-spawn"});
  }

  std::string home_, server_, ctl_;
};

}  // namespace vidane::e2e
