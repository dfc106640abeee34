/*
 * Builds the road to the service, registers four tools on its client and hands the road to the
 * caller. When a first-call step is given, each tool's handler is wrapped so that a call goes
 * through one shared gate before it reaches the original handler.
 */
#include "serve/wiring.h"

#include <memory>
#include <mutex>
#include <utility>

#include "tools/tools.h"

namespace serve {

namespace {

// The one step shared by the four tools: whichever is called first runs it.
class FirstCall {
 public:
  explicit FirstCall(BeforeFirstCall step) : step_(std::move(step)) {}

  base::Status pass() {
    // Held while the step runs, so a concurrent call waits for the outcome instead of reaching its
    // handler early.
    const std::lock_guard lock(mu_);
    if (done_) return base::okStatus();
    base::Status st = step_();
    // A failure leaves this false: if the step fails once and then succeeds, it has run twice, and
    // the third call skips it.
    done_ = st.ok();
    return st;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  BeforeFirstCall step_;
};

mcp::ServerTool heldBack(mcp::ServerTool tool, const std::shared_ptr<FirstCall>& first) {
  // The capture moves the original handler out before the member is overwritten, so the wrapper
  // calls that one and not itself.
  tool.handler = [handler = std::move(tool.handler), first](
                     const base::Context& ctx,
                     const mcp::CallToolRequest& request) -> base::Result<mcp::CallToolResult> {
    if (base::Status st = first->pass(); !st.ok()) return st.error();
    return handler(ctx, request);
  };
  return tool;
}

}  // namespace

void initTools(mcp::Server& server, models::PelluxClient& client, base::Logger& logger,
               BeforeFirstCall beforeFirstCall) {
  std::shared_ptr<FirstCall> first;
  if (beforeFirstCall) first = std::make_shared<FirstCall>(std::move(beforeFirstCall));
  const auto add = [&](mcp::ServerTool tool) {
    server.AddTool(first ? heldBack(std::move(tool), first) : std::move(tool));
  };
  add(tools::QueryDataSources(client, logger));
  add(tools::QueryResources(client, logger));
  add(tools::QueryEvents(client, logger));
  add(tools::ListSecretTypes(client, logger));
}

base::Result<std::unique_ptr<assembly::ServiceRoad>> initWiring(
    mcp::Server& server, base::Logger& logger, const std::string& projectID,
    const std::string& clientID, const std::string& clientSecret, BeforeFirstCall beforeFirstCall) {
  assembly::RoadOptions options;
  options.projectID = projectID;
  options.clientID = clientID;
  options.clientSecret = clientSecret;
  options.logger = &logger;
  auto built = assembly::buildServiceRoad(std::move(options));
  if (!built.ok()) return base::Error::wrap("failed to create pellux client: %w", built.error());
  std::unique_ptr<assembly::ServiceRoad> road = std::move(built).value();
  // Returning the pointer does not move the road itself, so references taken from it here stay
  // valid.
  initTools(server, road->client(), logger, std::move(beforeFirstCall));
  return road;
}

}  // namespace serve
