/*
 * Loads template files into memory and expands them with page data. Load lists the files by glob,
 * parses each and puts the new set in place only at the end. Render takes the parsed template by
 * file name, or in reload mode goes through the glob and the parser again, then fills a dictionary
 * made for this call and expands it. Failures to find, parse or expand a template come back as
 * error texts.
 */
#include "http/templates.h"

#include <glob.h>

#include <ctemplate/template.h>
#include <ctemplate/template_dictionary.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace http {
namespace {

// ctemplate reports parse errors on std::cerr; they are taken from there so
// that the caller gets them as the error's text. One parse at a time.
std::mutex parse_mutex;

struct TemplateDeleter {
  void operator()(ctemplate::Template* t) const { delete t; }
};
using TemplatePtr = std::shared_ptr<const ctemplate::Template>;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

base::Result<TemplatePtr> ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("template: cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  if (text.find("{{%AUTOESCAPE") == std::string::npos) {
    return base::Fail("template: " + path + " has no {{%AUTOESCAPE context=...}} pragma");
  }
  std::lock_guard<std::mutex> lock(parse_mutex);
  std::ostringstream messages;
  std::streambuf* saved = std::cerr.rdbuf(messages.rdbuf());
  ctemplate::Template* parsed = ctemplate::Template::StringToTemplate(text, ctemplate::DO_NOT_STRIP);
  // Put back before `messages` goes out of scope, or std::cerr would write into a destroyed
  // buffer.
  std::cerr.rdbuf(saved);
  if (!parsed || parsed->state() != ctemplate::TS_READY) {
    // May be null here, which delete accepts.
    delete parsed;
    std::string why = Trimmed(messages.str());
    return base::Fail("template: " + path + ": " + (why.empty() ? "does not parse" : why));
  }
  return TemplatePtr(parsed, TemplateDeleter());
}

base::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> files;
  // Any glob error leaves the list empty and so ends in the same failure as a pattern without
  // matches.
  if (rc == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      if (std::filesystem::is_regular_file(g.gl_pathv[i])) files.emplace_back(g.gl_pathv[i]);
    }
  }
  globfree(&g);
  if (files.empty()) return base::Fail("template: pattern matches no files: `" + pattern + "`");
  return files;
}

void Fill(ctemplate::TemplateDictionary& dict, const TemplateData& data) {
  for (const auto& [k, v] : data.values) dict.SetValue(k, v);
  for (const auto& [name, list] : data.sections) {
    // One dictionary per entry, so the section is shown once for each; an empty list adds none and
    // the section stays hidden. The parent dictionary owns them.
    for (const TemplateData& entry : list) Fill(*dict.AddSectionDictionary(name), entry);
  }
}

}  // namespace

struct TemplateSet::Impl {
  bool reload;
  std::string pattern;
  std::map<std::string, TemplatePtr, std::less<>> templates;
};

TemplateSet::TemplateSet(bool reload) : impl_(std::make_unique<Impl>()) { impl_->reload = reload; }
// Defined here because unique_ptr needs the complete Impl to destroy it.
TemplateSet::~TemplateSet() = default;

base::Status TemplateSet::Load(const std::string& pattern) {
  auto files = Glob(pattern);
  if (!files) return base::Fail(files.error());
  std::map<std::string, TemplatePtr, std::less<>> loaded;
  for (const std::string& file : *files) {
    auto parsed = ParseFile(file);
    if (!parsed) return base::Fail(parsed.error());
    // Files of the same name in different directories share a key, and the later one replaces the
    // earlier.
    loaded[std::filesystem::path(file).filename().string()] = std::move(*parsed);
  }
  impl_->pattern = pattern;
  impl_->templates = std::move(loaded);
  return {};
}

base::Result<std::string> TemplateSet::Render(std::string_view name, const TemplateData& data) const {
  TemplatePtr tpl;
  if (impl_->reload) {
    // Debug mode: the file as it is now on disk, found through the same pattern.
    auto files = Glob(impl_->pattern);
    if (!files) return base::Fail(files.error());
    for (const std::string& file : *files) {
      if (std::filesystem::path(file).filename() != name) continue;
      auto parsed = ParseFile(file);
      if (!parsed) return base::Fail(parsed.error());
      // The loop goes on, so of several files with this name the last one wins, as in Load.
      tpl = std::move(*parsed);
    }
  } else if (auto it = impl_->templates.find(name); it != impl_->templates.end()) {
    tpl = it->second;
  }
  if (!tpl) return base::Fail("template: no template named \"" + std::string(name) + "\"");
  ctemplate::TemplateDictionary dict("page");
  Fill(dict, data);
  std::string out;
  if (!tpl->Expand(&out, &dict))
    return base::Fail("template: expanding \"" + std::string(name) + "\" failed");
  return out;
}

}  // namespace http
