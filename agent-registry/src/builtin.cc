// The catalogue every registry starts from. It is plain data rebuilt on
// each call, so a caller may change what it gets without affecting anyone
// else. Only variable names are stored here, never a key.
#include "builtin.h"

#include <optional>

namespace registry::builtin {

namespace {

Harness harness(std::string name, std::string label, std::string cli, Dialect dialect,
                bool pins_route, bool context_caching, std::vector<std::string> reaches,
                std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
  Harness h;
  h.name = std::move(name);
  h.label = std::move(label);
  h.cli = std::move(cli);
  h.dialect = dialect;
  h.pins_route = pins_route;
  h.context_caching = context_caching;
  h.reaches = std::move(reaches);
  h.env = std::move(env);
  h.args = std::move(args);
  return h;
}

Lane launched_by(std::string launcher, Lane lane) {
  lane.launcher = std::move(launcher);
  return lane;
}

constexpr std::uint32_t k1M = 1000000;
constexpr std::uint32_t k200K = 202752;   // the GLM 5.x window
constexpr std::uint32_t k128K = 131072;
constexpr std::uint32_t k256K = 262144;
constexpr std::uint32_t k384K = 393216;   // DeepSeek V4's output ceiling

const std::vector<std::string> kHighMax{"high", "max"};
const std::vector<std::string> kQwenLevels{"low", "medium", "xhigh"};

// The operator runs their own protocol-translating worker, whose origin only
// they know. The stand-in lies under the reserved ".invalid" domain, which
// nobody can register, and a lane refuses to start on it until the registry
// file redefines route cf-nemo-proxy with the real origin.
constexpr const char* kNemoProxyPlaceholder = "https://nemo-proxy.invalid";

}  // namespace

Model model(std::string id, std::optional<std::uint32_t> context_window,
            std::optional<std::uint32_t> max_output) {
  Model m;
  m.id = std::move(id);
  m.context_window = context_window;
  m.max_output = max_output;
  return m;
}

Route route(std::string name, std::string label, Dialect dialect, std::string base_url,
            std::string env_key, Billing billing, std::vector<Model> models) {
  Route r;
  r.name = std::move(name);
  r.label = std::move(label);
  r.dialect = dialect;
  r.base_url = std::move(base_url);
  r.env_key = std::move(env_key);
  r.billing = billing;
  r.models = std::move(models);
  return r;
}

Lane lane(std::string name, std::string model, std::string route, std::string harness,
          std::vector<std::string> aliases, std::string character) {
  Lane l;
  l.name = std::move(name);
  l.model = std::move(model);
  l.route = std::move(route);
  l.harness = std::move(harness);
  l.aliases = std::move(aliases);
  l.character = std::move(character);
  return l;
}

std::map<std::string, std::string> env(std::vector<std::pair<std::string, std::string>> pairs) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : pairs) out.insert_or_assign(std::move(name), std::move(value));
  return out;
}

std::vector<Route> routes() {
  using D = Dialect;
  using B = Billing;
  return {
      route("modelstudio-standard", "ModelStudio Standard (per-token)", D::OpenAiChat,
            "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "DASHSCOPE_API_KEY",
            B::Tokens,
            {model("qwen3.7-max", k1M), model("qwen3.7-plus", k1M), model("qwen3.6-plus", k1M),
             model("glm-5.1", k200K).thinks_by_default(kHighMax),
             model("deepseek-v4-pro", k1M, k384K).thinks_throttled(kHighMax),
             model("deepseek-v4-flash", k1M, k384K).thinks_throttled(kHighMax)}),
      route("modelstudio-token-plan", "ModelStudio Token Plan (prepaid)", D::OpenAiChat,
            "https://token-plan.ap-southeast-1.maas.aliyuncs.com/compatible-mode/v1",
            "BAILIAN_TOKEN_PLAN_API_KEY", B::Plan,
            {model("qwen3.8-max", k1M).thinks_by_default(kQwenLevels),
             model("qwen3.8-max-preview", k1M).thinks_by_default(kQwenLevels),
             model("qwen3.7-max", k1M), model("qwen3.7-plus", k1M), model("qwen3.6-plus", k1M),
             model("qwen3.6-flash", k1M), model("glm-5.2", k200K).thinks_by_default(kHighMax),
             model("glm-5.1", k200K).thinks_by_default(kHighMax),
             model("glm-5", k200K).thinks_by_default(kHighMax),
             model("deepseek-v4-pro", k1M, k384K).thinks_throttled(kHighMax),
             model("deepseek-v3.2", k1M, 65536), model("kimi-k2.7-code", k256K),
             model("kimi-k2.6", k256K), model("kimi-k2.5", k256K),
             model("MiniMax-M2.5", 204800)}),
      route("modelstudio-coding-plan", "ModelStudio Coding Plan (prepaid)", D::OpenAiChat,
            "https://coding-intl.dashscope.aliyuncs.com/v1", "BAILIAN_CODING_PLAN_API_KEY",
            B::Plan,
            {model("qwen3-coder-plus", k1M), model("qwen3-coder-next", k1M),
             model("qwen3.8-max", k1M).thinks_by_default(kQwenLevels),
             model("qwen3.7-plus", k1M), model("qwen3.6-plus", k1M),
             model("glm-5", k200K).thinks_by_default(kHighMax), model("glm-4.7", k128K),
             model("kimi-k2.5", k256K), model("MiniMax-M2.5", 204800)}),
      route("ollama-cloud", "Ollama Cloud (flat subscription)", D::OpenAiChat,
            "https://ollama.com/v1", "OLLAMA_API_KEY", B::Plan,
            {model("glm-5.3", k200K), model("glm-5.3-flash", k200K),
             model("glm-5.2:cloud", k200K)}),
      route("zai-anthropic", "Z.ai via its Anthropic-compatible endpoint (caps at 5.1)",
            D::Anthropic, "https://api.z.ai/api/anthropic", "ZAI_API_KEY", B::Tokens,
            {model("glm-5.1", k200K), model("glm-5", k200K)}),
      route("zai-paas", "Z.ai OpenAI-dialect catalogue (serves 5.3)", D::OpenAiChat,
            "https://api.z.ai/api/paas/v4", "ZAI_API_KEY", B::Tokens,
            {model("glm-5.3", k200K, 128000), model("glm-5.3-flash", k200K, 128000),
             model("glm-5.2", k200K), model("glm-5.1", k200K), model("glm-5-turbo", k200K),
             model("glm-5", k200K), model("glm-4.7", k128K), model("glm-4.6", k128K),
             model("glm-4.5", k128K), model("glm-4.5-air", k128K)}),
      route("dashscope-anthropic", "DashScope (Anthropic surface, cacheable)", D::Anthropic,
            "https://dashscope-intl.aliyuncs.com/apps/anthropic", "DASHSCOPE_API_KEY",
            B::Tokens,
            {model("qwen3.8-max", k1M), model("qwen3.8-flash", k1M), model("qwen3.8-27b", k1M)}),
      route("dashscope-credits", "DashScope marketplace (Catalyst credits)", D::OpenAiChat,
            "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
            "DASHSCOPE_API_KEY_CREDITS", B::Tokens,
            {model("ZHIPU/GLM-5.3", k200K, 128000).thinks_throttled({"low", "high", "max"})}),
      route("ollama-local", "Ollama (local daemon)", D::OpenAiChat, "http://127.0.0.1:11434/v1",
            "", B::Local, {model("gemma4:12b", k128K)}),
      route("anthropic", "Anthropic API (per-token)", D::Anthropic, "https://api.anthropic.com",
            "ANTHROPIC_API_KEY", B::Tokens, {}),
      route("claude-max", "Claude subscription (Keychain account)", D::Native, "", "", B::Plan,
            {}),
      route("vertex", "Claude on Vertex (GCP billing)", D::Vertex, "", "", B::Tokens, {}),
      route("deepseek-anthropic", "DeepSeek (Anthropic-compatible)", D::Anthropic,
            "https://api.deepseek.com/anthropic", "DEEPSEEK_API_KEY", B::Tokens,
            {model("deepseek-v4-pro", k1M, k384K), model("deepseek-v4-flash", k1M, k384K)}),
      route("cf-nemo-proxy", "Nemotron via Cloudflare AI Gateway", D::Anthropic,
            kNemoProxyPlaceholder, "CF_AIG_TOKEN", B::Tokens, {model("nemotron")}),
      route("antigravity-native", "Google Antigravity (own login)", D::Native, "", "", B::Plan,
            {}),
  };
}

std::vector<Harness> harnesses() {
  using D = Dialect;
  return {
      harness("qwen-code", "Qwen Code CLI", "run-qwen", D::OpenAiChat, false, true,
              {"modelstudio-standard", "modelstudio-token-plan", "modelstudio-coding-plan",
               "ollama-cloud"},
              env({{"KESTREL_ENGINE_DEFAULT_MODEL", "{model}"}})),
      harness("claude-code", "Claude Code", "claude", D::Anthropic, true, false, {},
              env({{"ANTHROPIC_AUTH_TOKEN", "{key}"},
                   {"ANTHROPIC_BASE_URL", "{base_url}"},
                   {"ANTHROPIC_MODEL", "{model}"}})),
      harness("claude-vertex", "Claude Code on Vertex", "claude", D::Vertex, true, true, {},
              env({{"ANTHROPIC_MODEL", "{model}"}, {"CLAUDE_CODE_USE_VERTEX", "1"}})),
      harness("claude-native", "Claude Code (subscription account)", "claude", D::Native, true,
              true, {}),
      harness("ollama-launch", "Claude Code via `ollama launch`", "ollama", D::Anthropic, false,
              false, {"ollama-cloud"}, {}, {"launch", "claude", "--model", "{model}", "--"}),
      harness("agy", "Google Antigravity CLI", "agy", D::Native, true, true, {}),
      harness("kiln-agent", "hearth loop (this workspace)", "kiln-agent", D::OpenAiChat, true,
              true, {}, env({{"AGENT_MODEL", "{model}"}, {"AI_PROVIDER", "{route}"}})),
      harness("none", "no harness (direct API)", "", D::OpenAiChat, true, true, {}),
  };
}

std::vector<Lane> lanes() {
  return {
      lane("glm", "glm-5.2", "modelstudio-token-plan", "qwen-code", {},
           "GLM on the prepaid Token Plan under the caching qwen harness — the house default"),
      lane("glm-53", "glm-5.3", "ollama-cloud", "kiln-agent", {"ollama-cloud"},
           "GLM 5.3 on the flat Ollama subscription — no key, and the newest GLM this estate "
           "can reach without a metered lane"),
      lane("glm-ollama", "glm-5.2:cloud", "ollama-cloud", "qwen-code", {"ollama-cloud"},
           "the same model on the flat Ollama subscription — use when the Token Plan is spent"),
      launched_by("run-glm-cc",
                  lane("zai", "glm-5.1", "zai-anthropic", "claude-code", {"z.ai"},
                       "GLM per-token from Z.ai's Anthropic endpoint (metered, caps at 5.1) — "
                       "prefer glm")),
      lane("glm-5.3", "ZHIPU/GLM-5.3", "dashscope-credits", "none", {"glm53"},
           "the newest GLM, on the credits key via the DashScope marketplace — always thinks "
           "(low|high|max)"),
      lane("qwen", "qwen3.8-max-preview", "modelstudio-token-plan", "qwen-code", {},
           "Qwen's flagship on the prepaid plan, native harness"),
      lane("qwen-coder", "qwen3-coder-plus", "modelstudio-coding-plan", "qwen-code", {"coder"},
           "the coding-tuned lane on its own prepaid plan"),
      lane("claude", "opus", "claude-max", "claude-native", {},
           "the incumbent on its own subscription — full caching, no foreign-endpoint penalty"),
      launched_by("vertex-claude",
                  lane("vertex", "claude-opus-4-6", "vertex", "claude-vertex", {},
                       "Claude billed to GCP rather than the subscription; prompt caching on")),
      launched_by("deepseek", lane("deepseek", "deepseek-v4-pro", "deepseek-anthropic",
                                   "claude-code", {},
                                   "DeepSeek V4 through its Anthropic-compatible endpoint")),
      launched_by("run-nemo",
                  lane("nemo", "nemotron", "cf-nemo-proxy", "claude-code", {"nemotron"},
                       "Nemotron via the Cloudflare gateway's protocol-translating worker")),
      lane("gemini", "", "antigravity-native", "agy", {"antigravity", "agy"},
           "Google's agent CLI — a second full agent with different blind spots"),
      lane("local", "gemma4:12b", "ollama-local", "kiln-agent", {},
           "a local model with hands: the in-house loop and guard-tiered approvals, no marginal "
           "cost"),
  };
}

}  // namespace registry::builtin
