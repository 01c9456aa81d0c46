// HTML templates (ctemplate) with contextual auto-escaping: every template
// must declare its context with {{%AUTOESCAPE context="HTML"}} (or another
// context), so each inserted value is escaped for where it stands (text,
// attribute, URL, script).
//
// Thread safety: Load() before serving; Render() may run on many threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/context.h"

namespace http {

class TemplateSet {
 public:
  // `reload`: read and parse the file again at every Render() (debug mode).
  explicit TemplateSet(bool reload);
  ~TemplateSet();

  // Parses every file matching the glob `pattern`, each known by its file
  // name. Fails when nothing matches or a file does not parse; on failure the
  // set is unchanged.
  base::Status Load(const std::string& pattern);

  // Expands the template `name` with `data`. Fails when no such template was
  // loaded, or (reloading) when its file is gone or no longer parses.
  base::Result<std::string> Render(std::string_view name, const TemplateData& data) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
