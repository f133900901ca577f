/*
 * Keeps each command's enabled flag, tokened targets and preferred intervals in a map keyed by
 * command kind, plus the supported rates, all under one mutex. The setters of what a sender reads
 * notify the change observers after unlocking. send copies a command's handler pointers under the
 * lock and calls them after releasing it, so handlers may add or remove targets meanwhile.
 */
#include "platform/media/RemoteCommandCenter.hpp"

#include <algorithm>

namespace ltv::media {

bool RemoteCommandCenter::isEnabled(RemoteCommandKind command) const {
  std::lock_guard lock(mutex_);
  // find, unlike operator[], adds no entry from this const getter; a command never touched reads
  // as disabled.
  auto found = commands_.find(command);
  return found != commands_.end() && found->second.enabled;
}

void RemoteCommandCenter::setEnabled(RemoteCommandKind command, bool enabled) {
  {
    std::lock_guard lock(mutex_);
    // operator[] creates the command with its defaults on first use.
    commands_[command].enabled = enabled;
  }
  // Observers are told even when the flag keeps its value.
  changeObservers_.notify();
}

RemoteCommandCenter::TargetToken RemoteCommandCenter::addTarget(RemoteCommandKind command, Handler handler) {
  std::lock_guard lock(mutex_);
  // One counter serves every command and starts at 1, so tokens are unique across commands, yet
  // removeTarget still needs the command the token was added to.
  TargetToken token = ++lastToken_;
  commands_[command].targets.emplace_back(token, std::make_shared<Handler>(std::move(handler)));
  return token;
}

void RemoteCommandCenter::removeTarget(RemoteCommandKind command, TargetToken token) {
  std::lock_guard lock(mutex_);
  // An unknown token removes nothing, though operator[] may leave an empty entry for the command.
  std::erase_if(commands_[command].targets, [&](const auto& target) { return target.first == token; });
}

void RemoteCommandCenter::removeAllTargets(RemoteCommandKind command) {
  std::lock_guard lock(mutex_);
  commands_[command].targets.clear();
}

std::size_t RemoteCommandCenter::targetCount(RemoteCommandKind command) const {
  std::lock_guard lock(mutex_);
  auto found = commands_.find(command);
  return found == commands_.end() ? 0 : found->second.targets.size();
}

std::vector<double> RemoteCommandCenter::preferredIntervals(RemoteCommandKind command) const {
  std::lock_guard lock(mutex_);
  auto found = commands_.find(command);
  return found == commands_.end() ? std::vector<double>{} : found->second.preferredIntervals;
}

void RemoteCommandCenter::setPreferredIntervals(RemoteCommandKind command, std::vector<double> intervals) {
  {
    std::lock_guard lock(mutex_);
    commands_[command].preferredIntervals = std::move(intervals);
  }
  changeObservers_.notify();
}

std::vector<float> RemoteCommandCenter::supportedPlaybackRates() const {
  std::lock_guard lock(mutex_);
  return supportedPlaybackRates_;
}

void RemoteCommandCenter::setSupportedPlaybackRates(std::vector<float> rates) {
  {
    std::lock_guard lock(mutex_);
    supportedPlaybackRates_ = std::move(rates);
  }
  changeObservers_.notify();
}

Observation RemoteCommandCenter::observeChanges(std::function<void()> observer) {
  return changeObservers_.add(std::move(observer));
}

RemoteCommandStatus RemoteCommandCenter::send(const RemoteCommandEvent& event) {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    // operator[] may add an entry here; a new entry is disabled, so the call fails at once.
    const Command& command = commands_[event.command];
    if (!command.enabled) return RemoteCommandStatus::commandFailed;
    for (const auto& target : command.targets) handlers.push_back(target.second);
  }
  // Handlers run without the lock: they may set up the commands again.
  RemoteCommandStatus status = RemoteCommandStatus::commandFailed;
  // Each handler's status overwrites the previous one, so the last handler's answer is returned;
  // with no targets the commandFailed default stands.
  for (const auto& handler : handlers) status = (*handler)(event);
  return status;
}

}  // namespace ltv::media
