// The one place that talks gRPC to the cloud site service.

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>

#include <utility>

#include "common/files.h"
#include "internal/timezone/skadi_client.h"
#include "schema/skadi/skadi.grpc.pb.h"

namespace vlbodvar::internal::timezone {
namespace {

// gRPC's deadlines on its monotonic clock: a jump of the wall clock must not cut them short.
gpr_timespec DeadlineAfter(std::chrono::nanoseconds timeout) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_nanos(timeout.count(), GPR_TIMESPAN));
}

const char* CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<size_t>(code);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

class GrpcSkadiConnection final : public SkadiConnection {
 public:
  GrpcSkadiConnection(std::shared_ptr<grpc::Channel> channel, TokenFunc token)
      : channel_(std::move(channel)),
        stub_(skadi::Skadi::NewStub(channel_)),
        token_(std::move(token)) {}

  common::Result<SiteLookup> FindSiteById(const std::string& site_id,
                                          std::chrono::nanoseconds timeout) override {
    // The authorisation step: no token, no call.
    common::Result<std::string> token =
        token_ ? token_() : common::Result<std::string>(common::Error("no token source"));
    if (!token.ok()) {
      return common::Error::Wrap("failed to get authentication token", token.error());
    }
    grpc::ClientContext context;
    context.set_deadline(DeadlineAfter(timeout));
    // Sent as "authorization: Bearer <token>", and only over a secure channel.
    context.set_credentials(grpc::AccessTokenCredentials(token.value()));

    skadi::FindSiteByIdRequest request;
    request.set_id(site_id);
    skadi::FindSiteByIdResponse response;
    const grpc::Status status = stub_->FindSiteById(&context, request, &response);
    if (!status.ok()) {
      return common::Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                            status.error_message());
    }
    SiteLookup lookup;
    lookup.has_site = response.has_site();
    lookup.dump = "<nil>";
    if (lookup.has_site) {
      const skadi::Site& site = response.site();
      lookup.has_address = site.has_address();
      lookup.timezone = site.address().timezone();
      lookup.dump = "{" + site.ShortDebugString() + "}";
    }
    return lookup;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<skadi::Skadi::Stub> stub_;
  TokenFunc token_;
};

class GrpcSkadiDialer final : public SkadiDialer {
 public:
  explicit GrpcSkadiDialer(DialOptions options) : options_(std::move(options)) {}

  DialResult Dial(const std::string& target, std::chrono::nanoseconds timeout) override {
    DialResult result;
    auto roots = common::ReadFile(options_.roots_file);
    if (!roots.ok()) {
      result.error = common::Error::Wrap("cannot read the trusted roots", roots.error());
      return result;
    }
    // Empty roots would make gRPC fall back to a store of its own choosing.
    if (roots.value().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      result.error = common::Errorf("no trusted roots in {}", options_.roots_file);
      return result;
    }
    // gRPC speaks TLS 1.2 or newer and checks the chain and the host name against the target.
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = roots.value();
    grpc::ChannelArguments args;
    // A fresh connection per dial, closed with the channel.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);

    const gpr_timespec deadline = DeadlineAfter(timeout);
    grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        result.error = common::Errorf("connection to {} failed", target);
        return result;
      }
      if (!channel->WaitForStateChange(state, deadline)) {
        result.timed_out = true;
        result.error = common::Error("context deadline exceeded");
        return result;
      }
      state = channel->GetState(/*try_to_connect=*/true);
    }
    result.connection = std::make_unique<GrpcSkadiConnection>(std::move(channel), options_.token);
    return result;
  }

 private:
  DialOptions options_;
};

}  // namespace

std::unique_ptr<SkadiDialer> NewGrpcSkadiDialer(DialOptions options) {
  return std::make_unique<GrpcSkadiDialer>(std::move(options));
}

}  // namespace vlbodvar::internal::timezone
