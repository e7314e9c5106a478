#include "http/curl_loop.h"

#include <curl/curl.h>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/transfer_state.h"

namespace orvalin::http {

namespace {

struct Command {
  enum Kind { Add, Abort, Resume } kind;
  std::shared_ptr<detail::Transfer> transfer;
};

// The loop's state. Made once and never destroyed: the thread runs until the
// process ends, and destroying the multi handle under it at exit would race.
class Loop {
 public:
  explicit Loop(CURLM* multi) : multi_(multi) {}

  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    std::vector<Command> commands;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
      }
      for (auto& c : commands) handle(c);
      commands.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_finished();
      // Wakes on socket activity, on libcurl's own timers and on
      // `curl_multi_wakeup`; the bound only limits an idle wait.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

 private:
  void handle(Command& c) {
    detail::Transfer* t = c.transfer.get();
    switch (c.kind) {
      case Command::Add:
        add(std::move(c.transfer));
        break;
      case Command::Abort:
        if (auto it = active_.find(t); it != active_.end()) {
          curl_multi_remove_handle(multi_, t->easy());
          t->release_handle();
          active_.erase(it);
        }
        break;
      case Command::Resume:
        if (active_.contains(t)) {
          t->resuming();
          // May run the write callback at once with the data held back.
          curl_easy_pause(t->easy(), CURLPAUSE_CONT);
        }
        break;
    }
  }

  void add(std::shared_ptr<detail::Transfer> t) {
    if (CURLMcode rc = curl_multi_add_handle(multi_, t->easy()); rc != CURLM_OK) {
      t->fail(std::string("the request could not be started: ") + curl_multi_strerror(rc));
      return;
    }
    active_.emplace(t.get(), std::move(t));
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      detail::Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      const CURLcode result = msg->data.result;
      auto it = active_.find(raw);
      if (it == active_.end()) continue;
      std::shared_ptr<detail::Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy());
      if (t->finish(result) == detail::Transfer::Next::AddAgain) add(std::move(t));
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  std::unordered_map<detail::Transfer*, std::shared_ptr<detail::Transfer>> active_;
};

std::mutex g_start_mutex;
std::atomic<Loop*> g_loop = nullptr;
std::optional<std::string> g_start_failure;
std::optional<std::string> g_injected_failure;

Loop& loop() { return *g_loop.load(std::memory_order_acquire); }

}  // namespace

std::expected<void, std::string> CurlLoop::start() {
  std::lock_guard lock(g_start_mutex);
  if (g_loop.load(std::memory_order_acquire)) return {};
  if (g_start_failure) return std::unexpected(*g_start_failure);
  if (g_injected_failure) return std::unexpected(*g_injected_failure);

  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    g_start_failure = std::string("the HTTP client could not be initialised: ") + curl_easy_strerror(rc);
    return std::unexpected(*g_start_failure);
  }
  CURLM* multi = curl_multi_init();
  if (!multi) {
    g_start_failure = "the HTTP client could not be initialised: no multi handle";
    return std::unexpected(*g_start_failure);
  }
  auto* state = new Loop(multi);
  try {
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    delete state;
    curl_multi_cleanup(multi);
    g_start_failure = std::string("the HTTP I/O thread could not be started: ") + e.what();
    return std::unexpected(*g_start_failure);
  }
  g_loop.store(state, std::memory_order_release);
  return {};
}

void CurlLoop::inject_start_failure(std::optional<std::string> description) {
  std::lock_guard lock(g_start_mutex);
  g_injected_failure = std::move(description);
}

void CurlLoop::add(std::shared_ptr<detail::Transfer> transfer) {
  loop().submit({Command::Add, std::move(transfer)});
}

void CurlLoop::abort(std::shared_ptr<detail::Transfer> transfer) {
  loop().submit({Command::Abort, std::move(transfer)});
}

void CurlLoop::resume(std::shared_ptr<detail::Transfer> transfer) {
  loop().submit({Command::Resume, std::move(transfer)});
}

}  // namespace orvalin::http
