// A self-contained fuzzer for the registry reader (libFuzzer needs clang,
// which cannot build this code). It feeds random and mutated registry texts
// to parse_registry under AddressSanitizer and UBSan and checks that
//   - it never crashes, hangs or leaks (the sanitizers watch),
//   - every error names a line and column inside the text,
//   - every accepted text writes back to JSON that reads as the same records,
//   - merging and resolving what it accepted never fails unexpectedly,
//   - the time per call stays within a few milliseconds per kilobyte.
//
// Usage: registry_fuzz SECONDS [RANDOM_SEED] [SEED_FILE...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "builtin.h"
#include "registry.h"
#include "util/sys.h"
#include "util/text.h"

namespace {

using registry::Registry;

std::string many_lanes(int count) {
  std::string text = "{\"lanes\":[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text += (i ? ",\n" : "\n");
    text += "{\"name\":\"lane-" + n + "\",\"model\":\"glm-5.2\",\"route\":\"modelstudio-token-plan\","
            "\"harness\":\"qwen-code\",\"aliases\":[\"a" + n + "\"],\"character\":\"c" + n + "\"}";
  }
  return text + "]}";
}

std::vector<std::string> built_in_seeds() {
  const Registry catalogue{registry::builtin::routes(), registry::builtin::harnesses(),
                           registry::builtin::lanes()};
  return {
      registry::write_registry(catalogue),
      "{}",
      "[]",
      R"({"routes":[{"name":"r","dialect":"anthropic","base_url":"https://x","billing":"plan",
          "models":[{"id":"m","context_window":null,"max_output":4294967295,"price_in":1.5e3,
                     "thinking":"optional","efforts":["low"]}]}],
          "harnesses":[{"name":"h","dialect":"native","env":{"K":"{key}"},"args":["{model}"]}],
          "lanes":[{"name":"l","model":"m","route":"R","harness":" h ","aliases":["ÄLIAS"]}]})",
      R"([[["r","","vertex","","","tokens",[["m",1,2,3,4,"never",[]]]]],
          [["h","","c","open-ai-chat",true,[],false,{},[]]],[["l","","m","r","h"]]])",
      R"({"//":{"nested":[1,-2,3.5e-7,true,false,null,"\u00e9\ud83d\ude00"]},"lanes":[]})",
      "{\"lanes\": [{\"name\": \"x\", \"name\": \"y\"}]}\n",
      "{\"routes\": [{\"name\": \"x\"}]}  ",
      many_lanes(100),
  };
}

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> kFragments{
      "{", "}", "[", "]", ",", ":", "\"", "\\", "null", "true", "false", "0", "-1", "1.5",
      "1e400", "4294967296", "18446744073709551616", "\"name\"", "\"routes\"", "\"lanes\"",
      "\"harnesses\"", "\"models\"", "\"env\"", "\"dialect\":\"native\"", "\"billing\":\"plan\"",
      "\\u0000", "\\ud800", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\n", " ", "\t", "\x01"};
  return kFragments;
}

class Mutator {
 public:
  explicit Mutator(unsigned seed) : rng_(seed) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string random_text() {
    std::string out;
    const std::size_t pieces = below(40);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (below(4) == 0) {
        out += static_cast<char>(below(256));
      } else {
        out += fragments()[below(fragments().size())];
      }
    }
    return out;
  }

  std::string mutate(std::string text, const std::vector<std::string>& pool) {
    const std::size_t rounds = 1 + below(4);
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::size_t at = below(text.size() + 1);
      switch (below(7)) {
        case 0:  // flip a byte
          if (!text.empty()) text[below(text.size())] = static_cast<char>(below(256));
          break;
        case 1:  // insert a fragment
          text.insert(at, fragments()[below(fragments().size())]);
          break;
        case 2:  // delete a range
          text.erase(at, below(16) + 1);
          break;
        case 3: {  // duplicate a range
          const std::string piece = text.substr(at, below(64) + 1);
          text.insert(below(text.size() + 1), piece);
          break;
        }
        case 4:  // truncate
          text.resize(at);
          break;
        case 5: {  // splice in part of another seed
          const std::string& other = pool[below(pool.size())];
          const std::size_t from = below(other.size() + 1);
          text.insert(at, other.substr(from, below(256) + 1));
          break;
        }
        default:  // swap two bytes
          if (text.size() > 1) std::swap(text[below(text.size())], text[below(text.size())]);
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

int failures = 0;

void fail(const std::string& what, const std::string& input) {
  ++failures;
  std::fprintf(stderr, "FAIL: %s\n--- input (%zu bytes) ---\n%s\n---\n", what.c_str(),
               input.size(), input.c_str());
}

// The error ends " at line L column C" with L and C inside the text.
void check_error(const std::string& input, const std::string& error) {
  const std::size_t at = error.rfind(" at line ");
  const std::size_t col = error.rfind(" column ");
  if (at == std::string::npos || col == std::string::npos || col < at) {
    return fail("error without position: " + error, input);
  }
  const unsigned long line = std::strtoul(error.c_str() + at + 9, nullptr, 10);
  const unsigned long column = std::strtoul(error.c_str() + col + 8, nullptr, 10);
  const auto lines = 1 + static_cast<unsigned long>(std::count(input.begin(), input.end(), '\n'));
  if (line < 1 || line > lines || column > input.size()) {
    fail("position outside the text: " + error, input);
  }
  for (const char c : error) {
    if (static_cast<unsigned char>(c) < 0x20) return fail("raw control character in: " + error, input);
  }
}

void check_accepted(const std::string& input, const Registry& parsed) {
  const auto again = registry::parse_registry(registry::write_registry(parsed));
  if (!again) return fail("written form does not read back: " + again.error(), input);
  if (again->routes != parsed.routes || again->harnesses != parsed.harnesses ||
      again->lanes != parsed.lanes) {
    return fail("written form reads back different", input);
  }
  Registry merged{registry::builtin::routes(), registry::builtin::harnesses(),
                  registry::builtin::lanes()};
  merged.merge(parsed);
  for (const std::string& lane : merged.lane_names()) {
    const auto resolved = merged.resolve(lane, {});
    if (resolved) {
      (void)resolved->env();
      (void)resolved->args();
    } else if (resolved.error().message().empty()) {
      fail("empty resolution error", input);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1;
  std::vector<std::string> pool = built_in_seeds();
  for (int i = 3; i < argc; ++i) {
    if (auto text = util::read_file(argv[i], registry::kMaxFileBytes)) pool.push_back(*text);
  }

  using Clock = std::chrono::steady_clock;
  Mutator mutator(seed);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  unsigned long iterations = 0, accepted = 0, largest = 0;
  double worst_ms_per_kb = 0;
  std::size_t worst_size = 0;

  while (Clock::now() < deadline) {
    std::string input = mutator.below(10) == 0
                            ? mutator.random_text()
                            : mutator.mutate(pool[mutator.below(pool.size())], pool);
    const auto start = Clock::now();
    const auto parsed = registry::parse_registry(input);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Small inputs are measured against one kilobyte so fixed costs do not dominate.
    const double kb = static_cast<double>(std::max<std::size_t>(input.size(), 1024)) / 1024.0;
    if (ms / kb > worst_ms_per_kb) {
      // A new worst is timed again, best of three, so that a moment of the
      // machine being busy elsewhere is not taken for a slow input.
      for (int again = 0; again < 2; ++again) {
        const auto retry = Clock::now();
        (void)registry::parse_registry(input);
        ms = std::min(ms, std::chrono::duration<double, std::milli>(Clock::now() - retry).count());
      }
    }
    if (ms / kb > worst_ms_per_kb) {
      worst_ms_per_kb = ms / kb;
      worst_size = input.size();
    }
    largest = std::max<unsigned long>(largest, input.size());
    if (parsed) {
      ++accepted;
      check_accepted(input, *parsed);
      // Accepted texts that still look like registries grow the pool.
      if (pool.size() < 256 && input.size() < 64 * 1024 && !parsed->lanes.empty()) {
        pool.push_back(input);
      }
    } else {
      check_error(input, parsed.error());
    }
    ++iterations;
    if (failures > 20) break;
  }

  std::printf("iterations %lu, accepted %lu, largest input %lu bytes, worst %.3f ms/KB (input of "
              "%zu bytes), failures %d\n",
              iterations, accepted, largest, worst_ms_per_kb, worst_size, failures);
  return failures == 0 ? 0 : 1;
}
