/*
 * Gathers the transport tests' shared helpers. It provides topic constants, a message with every
 * envelope field set, and a fixture that starts a transport on its broker. It also builds a
 * transport aimed at a port with nothing listening, builds gzip data made of repeated members, and
 * reads the process's peak resident memory.
 */
#pragma once

// A broker of the test's own and a transport connected to it, for the transport's tests.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>

#include "bus/transport/mqtt_transport.h"
#include "bus/transport/msg_compressor.h"
#include "bus/uuid.h"
#include "raw_peer.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::bus::transport::transport_test {

using std::chrono::seconds;
using testing::Eventually;
using testing::FakeClock;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::RawPeer;

inline constexpr char kCmdTopic[] = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline constexpr char kEvtTopic[] = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
// Generous: the machine is shared and may be loaded.
inline constexpr seconds kWait{30};

// Every field is a fixed literal rather than generated, including creation time and UID, so each
// call returns an equal message.
inline ZentMessage FixedEnvelope() {
  ZentMessage msg;
  msg.Type = "evt.test.report";
  msg.Service = "vlbodvar";
  msg.ValueType = "string";
  msg.Value = std::string("hi");
  msg.Version = "1";
  msg.CreationTime = "2024-05-01T10:00:00.000+02:00";
  msg.UID = "8e1b6e0c-0000-4000-8000-000000000001";
  return msg;
}

class TransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<MqttTransport> Connected() {
    // A fresh client id per transport lets several transports connect to the same broker at once.
    auto transport = NewMqttTransport(broker_.uri(), "vlb-test-" + NewUUID(), "", "", true, 1, 1);
    transport->SetDefaultSource("vlbodvar");
    EXPECT_FALSE(transport->Start());
    return transport;
  }

  MosquittoBroker broker_;
};

// A transport whose broker address has no listener.
inline std::shared_ptr<MqttTransport> Unreachable(std::shared_ptr<FakeClock> clock) {
  const int port = MosquittoBroker::FreePort();
  auto transport =
      NewMqttTransport("tcp://127.0.0.1:" + std::to_string(port), "vlb-test", "", "", true, 1, 1);
  // The given clock is installed on the transport, so the test controls the time it reads while
  // connecting fails.
  transport->SetClock(std::move(clock));
  return transport;
}

// Compresses member_size zero bytes once and repeats the result members times. For example, (1024,
// 3) gives three identical gzip members that together expand to 3072 zero bytes.
inline std::string GzipOfZeros(size_t member_size, int members) {
  MsgCompressor compressor;
  const std::string member = compressor.Compress(std::string(member_size, '\0')).value();
  std::string out;
  for (int i = 0; i < members; ++i) out += member;
  return out;
}

inline long PeakResidentKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the highest resident size the process has reached so far, so the value never goes
  // down during a run.
  return usage.ru_maxrss;
}

}  // namespace vlbodvar::bus::transport::transport_test
