// Compressed payloads and the limits on what a payload may grow to.
#include "bus/transport/mqtt_transport.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport/msg_compressor.h"
#include "bus/transport/payload_limits.h"
#include "raw_peer.h"
#include "support/eventually.h"
#include "support/log_capture.h"

#include "transport_fixture.h"

namespace vlbodvar::bus::transport::transport_test {
namespace {

// Publishing to a topic whose payload type is j1c1 sends gzip on the wire. The raw peer checks the
// bytes, and the transport, subscribed to the same topic, decodes its own publication back into an
// envelope with the same UID and the default source stamped in.
TEST_F(TransportTest, CompressedPayloadRoundTrip) {
  auto transport = Connected();
  const std::string topic = "pt:j1c1/mt:evt/rt:app/rn:vlbodvar/ad:1";
  ASSERT_FALSE(transport->Subscribe(topic));
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());
  ASSERT_TRUE(peer.Subscribe(topic));

  ZentMessage msg = FixedEnvelope();
  ASSERT_FALSE(transport->PublishToTopic(topic, msg));
  auto wire = peer.Next();
  ASSERT_TRUE(wire);
  ASSERT_GE(wire->payload.size(), 2u);
  // 0x1f and 0x8b are the two gzip magic bytes, so the payload went out compressed rather than as
  // plain JSON.
  EXPECT_EQ(static_cast<unsigned char>(wire->payload[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(wire->payload[1]), 0x8b);
  MsgCompressor compressor;
  auto plain = compressor.Decompress(wire->payload);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // The inflated text must equal the envelope's own serialization byte for byte, so compression
  // wraps the usual JSON and does not change it.
  EXPECT_EQ(plain.value(), msg.SerializeToJson().value());

  // The transport's own subscription hands the message back through the channel, inflated and
  // parsed.
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->UID, msg.UID);
  EXPECT_EQ(message->Payload->Source, "vlbodvar");

  // Publish by address compresses the same way.
  Address addr;
  addr.PayloadType = "j1c1";
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "vlbodvar";
  addr.ResourceAddress = "1";
  // Here the address's PayloadType asks for compression, where the first publish used the topic's
  // prefix; Type proves the inflated envelope parsed.
  ASSERT_FALSE(transport->Publish(addr, FixedEnvelope()));
  message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->Type, "evt.test.report");
}

// Two gzip members back to back inflate to their concatenation, "hello world". Text with no gzip
// header is an error, and so is a member cut in half: no partial text is returned.
TEST(MsgCompressorTest, ConcatenatedMembersAndGarbage) {
  MsgCompressor compressor;
  auto a = compressor.Compress("hello ");
  auto b = compressor.Compress("world");
  ASSERT_TRUE(a.ok() && b.ok());
  auto both = compressor.Decompress(a.value() + b.value());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value(), "hello world");
  EXPECT_FALSE(compressor.Decompress("not gzip").ok());
  EXPECT_FALSE(compressor.Decompress(a.value().substr(0, a.value().size() / 2)).ok());
}

// Four boundary cases, each followed by a "next" marker. A delivered case yields "big" then
// "next", and a dropped one yields only "next" plus exactly one new warning. The wire limit
// applies to the bytes received and the inflated limit to the decompressed size.
TEST_F(TransportTest, OversizedMessagesAreDroppedBeforeParsing) {
  LogCapture logs(log::Level::kWarning);
  auto transport = Connected();
  const std::string compressed_topic = "pt:j1c1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  ASSERT_FALSE(transport->Subscribe(compressed_topic));
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());

  // An envelope of exactly `size` bytes.
  auto envelope_of = [](size_t size) {
    const std::string head = R"({"type":"big","serv":"x","val_t":"string","val":")";
    const std::string tail = R"("})";
    // Pads with 'a' so that head, padding and tail come to exactly size bytes. Size must not be
    // smaller than head plus tail, because the subtraction is unsigned.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  MsgCompressor compressor;
  struct Case {
    std::string name;
    std::string topic;
    std::string payload;
    bool delivered;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"at the wire limit", kCmdTopic, envelope_of(kMaxWirePayload), true, ""},
      {"one byte over the wire limit", kCmdTopic, envelope_of(kMaxWirePayload + 1), false,
       "<MqttAd> Message dropped: payload too large"},
      {"inflates to the limit", compressed_topic,
       compressor.Compress(envelope_of(kMaxInflatedPayload)).value(), true, ""},
      {"inflates past the limit", compressed_topic,
       compressor.Compress(envelope_of(kMaxInflatedPayload + 1)).value(), false,
       "<MqttAd> Message dropped: inflated payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before publishing, so the check after it can demand exactly one new
    // warning for this case.
    const size_t warnings_before = logs.WithMessage(c.warning).size();
    ASSERT_TRUE(peer.Publish(c.topic, c.payload));
    // If the first message taken is the marker, nothing from the case came before it, which is how
    // a drop shows.
    ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"next"})"));
    auto message = ch->Take(kWait);
    ASSERT_TRUE(message && message->Payload);
    if (c.delivered) {
      EXPECT_EQ(message->Payload->Type, "big");
      message = ch->Take(kWait);
      ASSERT_TRUE(message && message->Payload);
    } else {
      EXPECT_EQ(logs.WithMessage(c.warning).size(), warnings_before + 1);
    }
    EXPECT_EQ(message->Payload->Type, "next");
  }

  // A gzip bomb (512 KiB on the wire, 512 MiB inflated) costs no more than the inflation limit.
  const std::string bomb = GzipOfZeros(size_t{1} << 20, 512);
  // Zeros compress so well that the whole stream stays under the wire limit, so only the inflation
  // limit can stop it.
  ASSERT_LT(bomb.size(), kMaxWirePayload);
  const long peak_before = PeakResidentKiB();
  ASSERT_TRUE(peer.Publish(compressed_topic, bomb));
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"after.bomb"})"));
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->Type, "after.bomb");
  // ru_maxrss is in KiB, so 64 * 1024 caps the growth of the peak at 64 MiB, far below the 512 MiB
  // the stream would inflate to.
  EXPECT_LT(PeakResidentKiB() - peak_before, 64 * 1024);
}

// With a limit, Decompress stops once output would pass it and sets over_limit. Here 64 members of
// 1 MiB meet a 1 MiB limit, so the call fails with the flag set.
TEST(MsgCompressorTest, InflationStopsAtTheLimit) {
  MsgCompressor compressor;
  const std::string bomb = GzipOfZeros(size_t{1} << 20, 64);
  bool over_limit = false;
  auto plain = compressor.Decompress(bomb, size_t{1} << 20, &over_limit);
  EXPECT_FALSE(plain.ok());
  EXPECT_TRUE(over_limit);
  // Exactly at the limit is fine; a broken stream is not "over the limit".
  plain = compressor.Decompress(GzipOfZeros(1000, 3), 3000, &over_limit);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), std::string(3000, '\0'));
  EXPECT_FALSE(over_limit);
  // "garbage" fails as not gzip, and over_limit stays false because no output was produced.
  EXPECT_FALSE(compressor.Decompress("garbage", 100, &over_limit).ok());
  EXPECT_FALSE(over_limit);
}

}  // namespace
}  // namespace vlbodvar::bus::transport::transport_test
