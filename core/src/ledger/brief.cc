#include "ledger/brief.h"

#include "util/text.h"

namespace ledger {

std::string short_ref(std::string_view id) {
  std::string ref;
  for (char c : id) {
    bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ascii_alnum) continue;
    ref.push_back(c);
    if (ref.size() == 8) break;
  }
  return ref;
}

std::string dispatch_brief(const WorkItem& item) {
  const std::string ref = item.short_ref();
  const std::string criteria =
      item.acceptance_criteria && !util::is_blank(*item.acceptance_criteria)
          ? *item.acceptance_criteria
          : "(none stated — use your judgment, verify before closing)";
  std::string brief;
  brief += "You are a fleet agent working a filed work item.\n";
  brief += "\n";
  brief += "Work ref: " + ref + " (id " + item.id + ")\n";
  brief += "Project key: " + item.project_key + "\n";
  brief += "\n";
  brief += "TASK:\n";
  brief += item.text + "\n";
  brief += "\n";
  brief += "ACCEPTANCE CRITERIA:\n";
  brief += criteria + "\n";
  brief += "\n";
  brief +=
      "The item is already claimed by this node. Start with `kestrel project overview` to "
      "orient. When the work is DONE and verified, close it with:\n";
  brief += "  kestrel work done " + ref + " \"<what shipped + evidence>\"\n";
  brief +=
      "If you cannot complete it, record why with `kestrel project progress \"...\"` and say so "
      "clearly in your final message.";
  return brief;
}

std::string dispatch_brief_with_role(const WorkItem& item,
                                     std::optional<std::string_view> role_text) {
  std::string brief = dispatch_brief(item);
  if (!role_text) return brief;
  std::string_view role = util::trim(*role_text);
  if (role.empty()) return brief;
  // The standing role comes first so the engine reads who it is before
  // what this particular job asks.
  return std::string(role) + "\n\n--- the above is your standing role; below is this specific job ---\n\n" +
         brief;
}

}  // namespace ledger
