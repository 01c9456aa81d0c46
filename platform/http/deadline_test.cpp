// The read deadline of a connection on a real socket pair: what it cancels
// and when, with the timer it leaves running from one deadline to the next.
#include "http/deadline.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace http {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = Deadline::Clock;
using std::chrono::milliseconds;

// Two ends of a loopback connection; the deadline watches the server's.
class DeadlineTest : public ::testing::Test {
 protected:
  DeadlineTest() {
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  struct Ended {
    boost::system::error_code ec;
    Clock::time_point at;
  };
  // Starts a read on the server's end and runs until it ends (or a minute passes, for a broken deadline).
  std::optional<Ended> Read() {
    std::optional<Ended> ended;
    server_.async_read_some(asio::buffer(buf_), [&](boost::system::error_code ec, std::size_t) {
      ended = Ended{ec, Clock::now()};
    });
    ioc_.restart();
    while (!ended && ioc_.run_one_for(std::chrono::minutes(1))) {}
    return ended;
  }

  asio::io_context ioc_;
  tcp::socket server_{ioc_}, client_{ioc_};
  Deadline deadline_{server_};
  std::array<char, 64> buf_;
};

TEST_F(DeadlineTest, APassedDeadlineCancelsTheReadAndDisarmSaysSo) {
  const auto at = Clock::now() + milliseconds(50);
  deadline_.Arm(at);
  auto ended = Read();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ec, asio::error::operation_aborted);
  EXPECT_GE(ended->at, at);
  EXPECT_TRUE(deadline_.Disarm());
  EXPECT_FALSE(deadline_.Disarm()) << "told once";

  // Bytes before the deadline: the read ends with them, and nothing had passed.
  deadline_.Arm(Clock::now() + std::chrono::minutes(10));
  asio::write(client_, asio::buffer("x", 1));
  ended = Read();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->ec);
  EXPECT_FALSE(deadline_.Disarm());
}

// A disarmed deadline leaves its timer set. That timer must not cut a later
// deadline short, and must not hold back an earlier one.
TEST_F(DeadlineTest, EachArmingHoldsForItsOwnTimeWhateverTheTimerLeftBehind) {
  deadline_.Arm(Clock::now() + milliseconds(20));
  deadline_.Disarm();
  const auto later = Clock::now() + milliseconds(300);
  deadline_.Arm(later);
  auto ended = Read();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ec, asio::error::operation_aborted);
  EXPECT_GE(ended->at, later) << "cut at the earlier, disarmed time";
  EXPECT_TRUE(deadline_.Disarm());

  deadline_.Arm(Clock::now() + std::chrono::minutes(10));
  deadline_.Disarm();
  const auto sooner = Clock::now() + milliseconds(50);
  deadline_.Arm(sooner);
  ended = Read();
  ASSERT_TRUE(ended) << "the earlier deadline waited for the ten-minute timer";
  EXPECT_EQ(ended->ec, asio::error::operation_aborted);
  EXPECT_GE(ended->at, sooner);
  EXPECT_TRUE(deadline_.Disarm());
}

// An idle wait without an end of its own ends after the pressed step, once it is claimed.
TEST_F(DeadlineTest, AnIdleWaitEndsUnderPressure) {
  struct Always final : IdleCut {
    bool Claim() override { return true; }
  } pressed;
  const auto armed = Clock::now();
  deadline_.ArmIdle(0, 1, &pressed);
  auto ended = Read();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->ec, asio::error::operation_aborted);
  EXPECT_GE(ended->at, armed + std::chrono::seconds(1));
  EXPECT_TRUE(deadline_.Disarm());
}

}  // namespace
}  // namespace http
