/*
 * Resolves one text to one entry of the stream list by trying three readings in turn: process id,
 * exact name, part of a name. A later reading is tried only while the earlier ones found nothing,
 * so an exact name wins over longer names that contain it. Matching folds the streams of one
 * application into its first, and the number left decides between success and the error text.
 */
#include "sonavel-capture/app_select.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "sonavel-capture/lower_case.h"

namespace sonavel_capture {
namespace {

std::string Describe(const ApplicationName& application) {
  return "\"" + application.name + "\" (pid " + std::to_string(application.processId) + ")";
}

// The first stream of each distinct application (name and pid) among `matches`.
std::vector<int> Distinct(const std::vector<ApplicationName>& applications,
                          const std::vector<int>& matches) {
  std::vector<int> distinct;
  for (const int match : matches) {
    // Name and process id must both agree: two processes of the same name stay two applications,
    // which makes that name ambiguous.
    const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](int other) {
      return applications[other].name == applications[match].name &&
             applications[other].processId == applications[match].processId;
    });
    if (!seen) {
      distinct.push_back(match);
    }
  }
  return distinct;
}

template <class Predicate>
std::vector<int> Matching(const std::vector<ApplicationName>& applications, Predicate matches) {
  std::vector<int> found;
  for (size_t i = 0; i < applications.size(); ++i) {
    if (matches(applications[i])) {
      found.push_back(static_cast<int>(i));
    }
  }
  return Distinct(applications, found);
}

}  // namespace

bool ResolveApplication(const std::string& spec, const std::vector<ApplicationName>& applications,
                        int* index, std::string* error) {
  if (applications.empty()) {
    *error = "no application is playing (see --apps)";
    return false;
  }
  std::vector<int> found;
  errno = 0;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(spec.c_str(), &end, 10);
  // strtoul accepts leading spaces and a sign, so the first character must be a digit; "-1" would
  // otherwise wrap to a huge number. "7zip" stops at 'z' and is tried as a name only.
  if (!spec.empty() && errno == 0 && *end == '\0' &&
      std::isdigit(static_cast<unsigned char>(spec[0]))) {
    found = Matching(applications, [&](const ApplicationName& a) { return a.processId == pid; });
  }
  if (found.empty()) {
    found = Matching(applications, [&](const ApplicationName& a) { return a.name == spec; });
  }
  // Empty text is kept out because it would be found in every name.
  if (found.empty() && !spec.empty()) {
    const std::string part = Lower(spec);
    found = Matching(applications, [&](const ApplicationName& a) {
      return Lower(a.name).find(part) != std::string::npos;
    });
  }
  if (found.size() == 1) {
    *index = found.front();
    return true;
  }
  if (found.empty()) {
    *error = "no playing application is called or has the process id '" + spec + "' (see --apps)";
    return false;
  }
  *error = "'" + spec + "' names several applications:";
  // Two processes called "player" are listed as "player" (pid 10), "player" (pid 20).
  for (size_t i = 0; i < found.size(); ++i) {
    *error += (i == 0 ? " " : ", ") + Describe(applications[found[i]]);
  }
  *error += "; give its process id";
  return false;
}

}  // namespace sonavel_capture
