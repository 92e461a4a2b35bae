// Delivery over HTTPS to a local receiver whose certificates come from a
// throwaway CA made for this run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "telemetry/aggregator_test_peer.h"
#include "telemetry/loopback_receiver.h"
#include "telemetry/telemetry_aggregator.h"

namespace velquin::internal {
namespace {

using testing::LoopbackReceiver;
using ::testing::HasSubstr;

// One set of certificates serves the whole suite, because making them runs openssl several times.
// The tests only read the files, so they can run in any order.
class HttpsDeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("velquin-telemetry-tls-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_);
    // Two CAs; a certificate for 127.0.0.1 and one for another name, both
    // signed by the first CA. EC keys keep this quick.
    const std::string script = "cd '" + dir_->string() + "' && (" +
        "for ca in ca other-ca; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -days 1 -subj \"/CN=$ca\" -keyout $ca.key -out $ca.crt || exit 1; done && "
        "for name in server wrongname; do "
        "  if [ $name = server ]; then san='DNS:localhost,IP:127.0.0.1'; else san='DNS:other.invalid'; fi; "
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj \"/CN=$name\""
        "    -keyout $name.key -out $name.csr || exit 1; "
        "  printf 'subjectAltName=%s\\nextendedKeyUsage=serverAuth\\n' \"$san\" > $name.ext; "
        "  openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1"
        "    -extfile $name.ext -out $name.crt || exit 1; "
        "done) 2>/dev/null";
    // Each openssl step ends the script with status 1 when it fails, and its own messages are
    // discarded, so this status is the sole sign of trouble.
    ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test certificates";
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  static std::string File(const std::string& name) { return (*dir_ / name).string(); }

  static LoopbackReceiver::TlsFiles Served(const std::string& name) {
    return {File(name + ".crt"), File(name + ".key")};
  }

  // Posts one count event (a flush, then the final one); returns what the
  // attempts printed.
  static std::string PostOnce(LoopbackReceiver& receiver, const std::string& ca_file) {
    auto settings = TestSettings(receiver.Url());
    settings.ca_file = ca_file;
    auto aggregator = std::make_unique<TelemetryAggregator>("k", settings);
    aggregator->RecordEventCount(TelemetryEventType::Upsert, 1);
    ::testing::internal::CaptureStderr();
    // The flush tries up to three times, and destroying the aggregator flushes again whatever is
    // still queued. Both happen inside the capture, so a refused post shows the errors of both
    // rounds, while an accepted one leaves the second round nothing to send.
    TelemetryAggregatorTestPeer::Flush(*aggregator);
    aggregator.reset();
    return ::testing::internal::GetCapturedStderr();
  }

  static std::filesystem::path* dir_;
};

std::filesystem::path* HttpsDeliveryTest::dir_ = nullptr;

TEST_F(HttpsDeliveryTest, AcceptedWhenTheCertificateChainsToTheGivenCa) {
  LoopbackReceiver receiver(0, Served("server"));
  EXPECT_EQ(PostOnce(receiver, File("ca.crt")), "");
  ASSERT_EQ(receiver.RequestCount(), 1u);
  EXPECT_THAT(receiver.Requests()[0].body, HasSubstr("\"type\":\"upsert\""));
}

TEST_F(HttpsDeliveryTest, RefusedForAnotherNameOrAnUnknownCa) {
  // The first case fails on the name: the certificate chains to the given CA but covers
  // other.invalid, not 127.0.0.1. The second has the right name, but its signer is not the CA the
  // client was given.
  struct Case {
    const char* served;
    const char* ca;
  } cases[] = {{"wrongname", "ca.crt"}, {"server", "other-ca.crt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.served) + " with " + c.ca);
    LoopbackReceiver receiver(0, Served(c.served));
    std::string err = PostOnce(receiver, File(c.ca));
    // The receiver records a request only after the handshake and the full body, so zero means
    // that no event got through.
    EXPECT_EQ(receiver.RequestCount(), 0u);
    EXPECT_THAT(err, HasSubstr("[Telemetry] CURL error: SSL"));
    EXPECT_THAT(err, HasSubstr(" on attempt 3\n"));
  }
}

TEST(HttpsOnlyDelivery, RefusesAPlainHttpEndpoint) {
  LoopbackReceiver receiver;
  auto settings = TestSettings(receiver.Url());
  settings.https_only = true;
  auto aggregator = std::make_unique<TelemetryAggregator>("k", settings);
  aggregator->RecordEventCount(TelemetryEventType::Get, 1);
  ::testing::internal::CaptureStderr();
  TelemetryAggregatorTestPeer::Flush(*aggregator);
  aggregator.reset();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(receiver.RequestCount(), 0u);
  EXPECT_THAT(err, HasSubstr("[Telemetry] CURL error: Unsupported protocol on attempt 1\n"));
}

}  // namespace
}  // namespace velquin::internal
