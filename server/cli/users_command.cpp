/*
 * Moves users between the database and a stream of JSON lines. RunUsersCommand picks Export or
 * Import by the first word; these read the arguments, open the files and turn results into exit
 * statuses, leaving the work to ExportUsers and ImportUsers, which know only streams and a
 * db::Manager. Export writes one page before it reads the next, and import gathers parsed users
 * into batches. Both commands dereference db::Mgr, so it must be set before they run.
 */
#include "server/cli/users_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

#include "server/cli/user_lines.h"
#include "server/db/user_transfer.h"

namespace keyvane::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  keyvane users export [--output FILE]   every user as a JSON line, to FILE or the standard output\n"
    "  keyvane users import FILE              the users of FILE (\"-\": the standard input) whose address is "
    "new\n";

int UsageError(std::string_view why) {
  std::cerr << "keyvane users: " << why << "\n" << kUsage;
  return 2;
}

// A file of password hashes: readable by its owner only.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> OpenPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, std::fclose};
  std::FILE* file = ::fdopen(fd, "w");
  // Without a FILE nothing else owns the descriptor; with one, fclose closes both.
  if (!file) ::close(fd);
  return {file, std::fclose};
}

// An ostream over a FILE*, for the exported lines.
class FileBuf : public std::streambuf {
 public:
  // Borrows the FILE and sets up no buffer of its own, so bytes go straight to stdio, whose buffer
  // is emptied by sync.
  explicit FileBuf(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    // Called with eof there is no character to write, and the answer must differ from eof, which
    // would mean failure.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // A short count puts the ostream in a failed state, which ExportUsers tests after each page.
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<std::size_t>(n), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

int Export(const std::vector<std::string>& args) {
  std::string output;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if ((args[i] == "--output" || args[i] == "-output" || args[i] == "-o") && i + 1 < args.size()) {
      output = args[++i];
    } else if (args[i].starts_with("--output=")) {
      output = args[i].substr(9);
    } else {
      return UsageError("unexpected argument \"" + args[i] + "\"");
    }
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
  if (!output.empty() && output != "-") {
    file = OpenPrivate(output);
    if (!file) {
      std::cerr << "keyvane users export: cannot write " << output << "\n";
      return 1;
    }
  }
  FileBuf buffer(file ? file.get() : stdout);
  std::ostream out(&buffer);
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  base::Result<std::size_t> written = ExportUsers(*db::Mgr, out, [&](std::size_t count) {
    if (terminal) std::cerr << "\rexported " << count << " users" << std::flush;
  });
  if (terminal) std::cerr << "\r";  // the summary below takes the progress line's place
  out.flush();
  if (!written) {
    std::cerr << "keyvane users export: " << written.error().message() << "\n";
    return 1;
  }
  if (!out || (file && std::fflush(file.get()) != 0) || (!file && std::fflush(stdout) != 0)) {
    std::cerr << "keyvane users export: writing failed\n";
    return 1;
  }
  // release() gives up the FILE so that the unique_ptr does not close it a second time. The result
  // is checked because closing can still report a failed write.
  if (file && std::fclose(file.release()) != 0) {
    std::cerr << "keyvane users export: writing failed\n";
    return 1;
  }
  std::cerr << "exported " << *written << " users\n";
  return 0;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 2) return UsageError("import takes one file");
  std::ifstream file;
  std::istream* in = &std::cin;
  if (args[1] != "-") {
    file.open(args[1], std::ios::binary);
    if (!file) {
      std::cerr << "keyvane users import: cannot read " << args[1] << "\n";
      return 1;
    }
    in = &file;
  }
  base::Result<ImportSummary> summary = ImportUsers(*db::Mgr, *in, std::cerr, std::time(nullptr));
  if (!summary) {
    std::cerr << "keyvane users import: " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << "imported " << summary->imported << ", existing " << summary->existing << ", refused "
            << summary->refused << "\n";
  // Status 1 for refused lines does not undo the others: the accepted users are in the database by
  // now.
  return summary->refused > 0 ? 1 : 0;
}

}  // namespace

base::Result<std::size_t> ExportUsers(db::Manager& manager, std::ostream& out,
                                      const std::function<void(std::size_t)>& progress) {
  std::size_t count = 0;
  std::uint64_t after = 0;
  for (;;) {
    base::Result<std::vector<db::User>> page = db::UsersAfter(manager, after);
    if (!page) return base::Fail(page.error());
    if (page->empty()) return count;
    for (const db::User& user : *page) out << UserLine(user) << '\n';
    if (!out) return base::Fail("writing failed");
    count += page->size();
    // The last id of this page is where the next one starts, which relies on pages being in
    // ascending order of id: after ids 4, 5 and 9 the next query asks for users past 9. An empty
    // page ends the loop.
    after = page->back().ID;
    if (progress) progress(count);
  }
}

base::Result<ImportSummary> ImportUsers(db::Manager& manager, std::istream& in, std::ostream& report,
                                        std::int64_t now, std::size_t batch) {
  ImportSummary summary;
  std::vector<db::User> users;
  auto flush = [&]() -> base::Status {
    if (users.empty()) return {};
    base::Result<std::vector<bool>> inserted = db::InsertNewUsers(manager, users, now);
    if (!inserted) return base::Fail(inserted.error());
    for (bool is_new : *inserted) ++(is_new ? summary.imported : summary.existing);
    users.clear();
    return {};
  };
  std::string line;
  // Blank and refused lines are counted too, so the number in the report is the line's place in
  // the input.
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    base::Result<db::User> user = ParseUserLine(line, now);
    if (!user) {
      ++summary.refused;
      report << "line " << number << ": " << user.error().message() << "\n";
      continue;
    }
    users.push_back(std::move(*user));
    // With a batch of 1000, 2500 accepted users are written at 1000 and 2000, and the flush after
    // the loop takes the last 500. A batch of 0 writes each user alone.
    if (users.size() >= batch) {
      if (base::Status written = flush(); !written) return base::Fail(written.error());
    }
  }
  if (base::Status written = flush(); !written) return base::Fail(written.error());
  return summary;
}

int RunUsersCommand(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("export or import?");
  // The command word is passed on with the rest, which is why Export starts at index 1 and Import
  // expects two words.
  if (args[0] == "export") return Export(args);
  if (args[0] == "import") return Import(args);
  return UsageError("unknown command \"" + args[0] + "\"");
}

}  // namespace keyvane::cli
