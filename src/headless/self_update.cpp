#include "headless/self_update.h"

#include "core/threads.h"

namespace vantrel {

Result<std::optional<UpdateOffer>> check_for_update() { return fail(kNoUpdateCheck); }

Status install_agent_update(const UpdateOffer&) { return fail(kNoUpdateCheck); }

void update_worker(bool install_by_itself, std::shared_ptr<UpdateReplyChannel> reply) {
  UpdateReply answer;
  auto checked = check_for_update();
  if (!checked) {
    answer = {UpdateReply::Kind::failed, checked.error()};
  } else if (!*checked) {
    answer = {UpdateReply::Kind::up_to_date, ""};
  } else if (install_by_itself) {
    auto installed = install_agent_update(**checked);
    answer = installed ? UpdateReply{UpdateReply::Kind::installed, (*checked)->version}
                       : UpdateReply{UpdateReply::Kind::failed, installed.error()};
  } else {
    answer = {UpdateReply::Kind::failed, "available:" + (*checked)->version};
  }
  reply->try_send(std::move(answer));
  reply->close();
}

std::shared_ptr<UpdateReplyChannel> start_update_worker(bool install_by_itself) {
  auto channel = std::make_shared<UpdateReplyChannel>(1);
  auto started = spawn_thread("update", kStack2MiB, true,
                              [install_by_itself, channel] { update_worker(install_by_itself, channel); });
  if (!started) return nullptr;
  return channel;
}

}  // namespace vantrel
