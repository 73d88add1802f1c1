#include "vidanectl/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

namespace vidane::vidanectl {
namespace {

// Records each call and answers from what the test put in place.
class FakeBackend : public SessionBackend {
 public:
  com::HRESULT Call(bool query, std::int32_t command, std::int32_t sub, const std::uint8_t* param,
                    std::int32_t param_size, std::uint8_t* param2,
                    std::int32_t param2_size) override {
    last.query = query;
    last.command = command;
    last.sub = sub;
    last.param_null = param == nullptr;
    last.param.assign(param, param + param_size);
    last.param2_null = param2 == nullptr;
    last.param2_in.assign(param2, param2 + param2_size);
    for (std::int32_t i = 0; i < param2_size && i < static_cast<std::int32_t>(reply.size()); ++i) {
      param2[i] = reply[static_cast<std::size_t>(i)];
    }
    return status;
  }
  Result<std::uint32_t> CreateWindow(std::optional<std::int32_t> marker,
                                     std::optional<bool> visible) override {
    window_marker = marker;
    window_visible = visible;
    return 0x00010002u;
  }
  Status SetWindow(std::uint32_t window, std::optional<std::int32_t> marker,
                   std::optional<bool>) override {
    if (window != 0x00010002u) return Error{0, "no window 0x" + std::to_string(window)};
    window_marker = marker;
    return Status::Ok();
  }
  Status CloseWindow(std::uint32_t) override { return Status::Ok(); }
  std::optional<WindowMessage> WaitMessage(std::optional<std::uint32_t> code,
                                           std::optional<std::uint32_t> window,
                                           std::uint32_t timeout_ms) override {
    last_timeout = timeout_ms;
    for (auto it = messages.begin(); it != messages.end(); ++it) {
      if ((!code || it->id == *code) && (!window || it->window == *window)) {
        WindowMessage m = *it;
        messages.erase(it);
        return m;
      }
    }
    return std::nullopt;
  }
  Status PlugPost(std::uint32_t wparam, std::int32_t lparam) override {
    plug = {wparam, lparam};
    return Status::Ok();
  }
  void Release() override { released = true; }

  struct {
    bool query = false;
    std::int32_t command = 0, sub = 0;
    bool param_null = true, param2_null = true;
    std::vector<std::uint8_t> param, param2_in;
  } last;
  com::HRESULT status = com::S_OK;
  std::vector<std::uint8_t> reply;
  std::optional<std::int32_t> window_marker;
  std::optional<bool> window_visible;
  std::deque<WindowMessage> messages;
  std::uint32_t last_timeout = 0;
  std::pair<std::uint32_t, std::int32_t> plug{};
  bool released = false;
};

TEST(Session, SendAndQueryBlocks) {
  FakeBackend b;
  b.reply = {0xAA, 0xBB};
  EXPECT_EQ(RunSessionLine(b, "query 13 0 size2=4", 1), "S_OK out2=AABB0000");
  EXPECT_TRUE(b.last.query);
  EXPECT_TRUE(b.last.param_null);
  EXPECT_FALSE(b.last.param2_null);

  EXPECT_EQ(RunSessionLine(b, "send 0x1 2 in=0102 in2=0304 size2=3", 2), "S_OK out2=AABB00");
  EXPECT_FALSE(b.last.query);
  EXPECT_EQ(b.last.param, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(b.last.param2_in, (std::vector<std::uint8_t>{3, 4, 0}));

  // Null and empty are distinct.
  RunSessionLine(b, "send 1 0 in=", 3);
  EXPECT_FALSE(b.last.param_null);
  EXPECT_TRUE(b.last.param.empty());
  RunSessionLine(b, "send 1 0 in=null", 4);
  EXPECT_TRUE(b.last.param_null);
  EXPECT_TRUE(b.last.param2_null);
  EXPECT_EQ(RunSessionLine(b, "send 1 0", 5), "S_OK out2=");
}

TEST(Session, StatusWords) {
  FakeBackend b;
  b.status = com::S_FALSE;
  EXPECT_EQ(RunSessionLine(b, "send 99 0", 1), "S_FALSE out2=");
  b.status = com::E_INVALIDARG;
  EXPECT_EQ(RunSessionLine(b, "send 99 0", 1), "0x80070057 out2=");
}

TEST(Session, BadLinesNameTheLineAndTheFault) {
  FakeBackend b;
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"frobnicate", "error: line 7: unknown verb \"frobnicate\""},
      {"send 1", "error: line 7: send needs CMD and SUB"},
      {"send x 0", "error: line 7: bad CMD \"x\""},
      {"send 1 0 in=ABC", "error: line 7: bad in \"ABC\" (even count of hex digits, or @FILE)"},
      {"send 1 0 in2=0102 size2=1", "error: line 7: in2 is longer than size2"},
      {"send 1 0 out=00", "error: line 7: unknown option \"out\""},
      {"send 1 0 in=00 in=00", "error: line 7: option \"in\" given twice"},
      {"wait", "error: line 7: wait needs CODE or any"},
      {"window visible=2", "error: line 7: bad visible \"2\""},
      {"send 1 0 in=@/no/such/file", "error: line 7: cannot read file \"/no/such/file\""},
  };
  for (const Case& c : cases) EXPECT_EQ(RunSessionLine(b, c.line, 7), c.expected) << c.line;
}

TEST(Session, WindowsAndMessages) {
  FakeBackend b;
  EXPECT_EQ(RunSessionLine(b, "window marker=667 visible=1", 1), "window 0x00010002");
  EXPECT_EQ(b.window_marker, 667);
  EXPECT_EQ(b.window_visible, true);
  EXPECT_EQ(RunSessionLine(b, "window-set 0x00010002 marker=0", 2), "ok");
  EXPECT_EQ(RunSessionLine(b, "window-set 5", 3).rfind("error: line 3: no window", 0), 0u);

  b.messages = {{0x10002, 1555, 0, 0}, {0x10003, 1562, 1, -1}};
  EXPECT_EQ(RunSessionLine(b, "wait 1562 timeout=10", 4), "message 0x00010003 1562 1 -1");
  EXPECT_EQ(b.last_timeout, 10u);
  EXPECT_EQ(RunSessionLine(b, "wait 1562 timeout=10", 5), "timeout");
  EXPECT_EQ(RunSessionLine(b, "wait any", 6), "message 0x00010002 1555 0 0");
  EXPECT_EQ(b.last_timeout, 5000u);
}

TEST(Session, EveryLineAnswersOnce) {
  FakeBackend b;
  std::istringstream in("\n# comment\nplug-post 1 5\nrelease\nsleep 0\n");
  std::ostringstream out;
  RunSession(b, in, out);
  EXPECT_EQ(out.str(), "ok\nok\nok\nok\nok\n");
  EXPECT_EQ(b.plug, (std::pair<std::uint32_t, std::int32_t>{1, 5}));
  EXPECT_TRUE(b.released);
}

TEST(SessionParsing, NumbersAndHex) {
  EXPECT_EQ(ParseNumber("0x1F"), 31);
  EXPECT_EQ(ParseNumber("-3"), -3);
  EXPECT_EQ(ParseNumber("0x"), std::nullopt);
  EXPECT_EQ(ParseNumber("12a"), std::nullopt);
  EXPECT_EQ(ParseHex(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(ParseHex("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(ParseHex("0g"), std::nullopt);
}

}  // namespace
}  // namespace vidane::vidanectl
