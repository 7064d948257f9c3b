#include "config/generator_options.h"

#include "base/environment.h"

namespace nimbo {

EngineLogLevel engine_log_level_from_environment() {
  const std::optional<std::string> name = get_env("NIMBO_ENGINE_LOG_LEVEL");
  if (name == "trace" || name == "debug") return EngineLogLevel::Debug;
  if (name == "info") return EngineLogLevel::Info;
  if (name == "error") return EngineLogLevel::Error;
  if (name == "silent") return EngineLogLevel::Silent;
  return EngineLogLevel::Warning;
}

bool GeneratorOptions::tun_enabled() const { return tun_pref || (run_mode && uses_tun(*run_mode)); }

}  // namespace nimbo
