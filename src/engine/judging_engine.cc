#include "engine/judging_engine.h"

#include <sys/stat.h>
#include <sys/un.h>

#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "engine/leftovers.h"
#include "log/log.h"

namespace nimbo {
namespace {

constexpr LogTarget kLog{"proxy_engine::mihomo"};

constexpr Millis kReadyPoll = 20ms;  ///< Between two looks at a controller that is not open yet.
constexpr Millis kReadyAsk = 1s;     ///< For one look.
constexpr uint64_t kMaxAnswer = 256 * 1024;
constexpr int kTaken = 204;
constexpr int kRefused = 400;
/// The controller's own words for a request that it could not read: no verdict on the document.
constexpr std::string_view kBodyInvalid = "Body invalid";

/// The engine reads a document that names nothing as an empty one.
constexpr std::string_view kFirstDocument = "{}\n";

HttpRequest request_to(const std::string& socket, std::string method, std::string path,
                       Millis timeout) {
  return {.method = std::move(method),
          .url = "http://localhost" + path,
          .headers = {{"Content-Type", "application/json"}},
          .unix_socket = socket,
          .timeout = std::max(timeout, 1ms),
          .max_redirects = 0,
          .max_body_bytes = kMaxAnswer};
}

/// The folder is the engine's alone: what another user could reach there could send it documents.
IoResult<void> make_own_folder(const std::string& dir, const std::string& socket) {
  TRY(create_real_directory(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail_errno();
  TRY(remove_file_if_exists(socket));
  // It keeps no choices, and one that a kill cut short could end the next at its start.
  return remove_file_if_exists(join_path(dir, "cache.db"));
}

}  // namespace

JudgingEngine::JudgingEngine(Child child, std::string socket)
    : child_(std::move(child)), socket_(std::move(socket)) {}

JudgingEngine::~JudgingEngine() {
  {
    const std::lock_guard lock(mutex_);
    child_.kill();
  }
  std::ignore = remove_file_if_exists(socket_);
}

std::unique_ptr<JudgingEngine> JudgingEngine::start(const std::string& binary,
                                                    const std::string& dir, ProgressBound bound,
                                                    std::stop_token stop) {
  const Instant began = Clock::now();
  std::string socket = join_path(dir, "judge.sock");
  if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
    LOG_WARN(kLog, "[mihomo] 判定引擎的套接字路径过长，逐份预检 path={}", socket);
    return nullptr;
  }
  if (const auto made = make_own_folder(dir, socket); !made) {
    LOG_WARN(kLog, "[mihomo] 判定引擎目录不可用，逐份预检: {}", made.error());
    return nullptr;
  }
  IoResult<Child> child = Child::spawn(
      {.argv = {binary, "-d", dir, std::string(kJudgingControllerFlag), socket, "-f", "-"},
       .input = Stdio::piped()});
  if (!child) {
    LOG_WARN(kLog, "[mihomo] 判定引擎未能启动，逐份预检: {}", child.error());
    return nullptr;
  }
  // An engine that has ended already is no SIGPIPE of ours, and one that does not read is given up
  // below, as one that does not answer.
  std::ignore = write_before(child->take_input().get(), kFirstDocument,
                             began + std::min(bound.patience, bound.ceiling));
  std::unique_ptr<JudgingEngine> engine(new JudgingEngine(*std::move(child), std::move(socket)));

  ProgressWait wait(bound, cpu_time_of(engine->child_.pid()), began);
  while (wait.may_go_on(Clock::now()) && !engine->ended()) {
    if (engine->answers(wait.deadline(), stop)) {
      LOG_INFO(kLog, "[mihomo] 判定引擎已就绪 耗时={}ms", elapsed_ms(began));
      return engine;
    }
    if (!sleep_for(kReadyPoll, stop)) return nullptr;
  }
  LOG_WARN(kLog, "[mihomo] 判定引擎未就绪，逐份预检: {}",
           engine->ended() ? "进程已退出" : wait.reason(Clock::now()));
  return nullptr;
}

bool JudgingEngine::answers(Instant deadline, std::stop_token stop) {
  const HttpResult answer = client_.fetch(
      request_to(socket_, "GET", "/version", std::min(kReadyAsk, time_until(deadline))), stop);
  return answer && answer->is_success();
}

bool JudgingEngine::ended() {
  const std::lock_guard lock(mutex_);
  return child_.try_wait().has_value();
}

std::optional<ConfigTest> JudgingEngine::judge(const std::string& config, Instant deadline,
                                               std::stop_token stop) {
  const Instant began = Clock::now();
  HttpRequest request = request_to(socket_, "PUT", "/configs?force=true", time_until(deadline));
  request.body = dump_json(Json{{"payload", config}});
  const HttpResult answer = client_.fetch(request, stop);
  if (!answer) return std::nullopt;
  if (answer->status == kTaken) {
    LOG_INFO(kLog, "[mihomo] 判定引擎接受 耗时={}ms", elapsed_ms(began));
    return ConfigTest{};
  }
  const JsonResult<Json> body = parse_json(answer->body);
  std::string reason = body ? text_at(*body, "message") : "";
  if (answer->status != kRefused || reason.empty() || reason == kBodyInvalid) return std::nullopt;
  LOG_WARN(kLog, "[mihomo] 判定引擎拒绝 耗时={}ms reason={}", elapsed_ms(began), reason);
  return ConfigTest{.refusal = std::move(reason)};
}

}  // namespace nimbo
