// The managed service's relay probe and meeting summary. Their bodies keep their own diagnostics
// operation, so they are registered bare: one operation per call.

#include <string>
#include <utility>

#include "commands/groups.hpp"
#include "relay/relay.hpp"
#include "service/summary.hpp"

namespace commands {

namespace {

struct SummaryArgs {
  std::string transcript;
  std::string primary_language;
  std::string secondary_language;
};

rt::Task<Json> relay_probe() { co_return (co_await relay::relay_probe_command()).to_json(); }

}  // namespace

void register_service(Table& table) {
  table.async("relay_probe", Logged::No, no_args, [](Call, NoArgs) { return relay_probe(); });
  table.async(
      "service_summarize_meeting", Logged::No,
      [](const Args& a) {
        return SummaryArgs{a.required<std::string>("transcript"), a.required<std::string>("primaryLanguage"),
                           a.required<std::string>("secondaryLanguage")};
      },
      [](Call, SummaryArgs args) {
        return service::summarize_meeting(std::move(args.transcript), std::move(args.primary_language),
                                          std::move(args.secondary_language));
      });
}

}  // namespace commands
