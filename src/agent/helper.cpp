#include "agent/helper.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <exception>

#include "common/process.h"
#include "common/text.h"

namespace ordovane::helper {
namespace {

// Line selection constants.
constexpr double kMinConfidence = 0.35;
constexpr double kBandTop = 0.04;
constexpr double kBandBottom = 0.94;
constexpr double kLeftColumnEdge = 0.28;
constexpr size_t kMainContentMinimum = 3;

Result<PiiTerm> read_pii_term(const json::Value& value) {
  json::Reader r(value);
  PiiTerm term{r.text("text"), r.text("kind")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return term;
}

Result<OcrEntity> read_entity(const json::Value& value) {
  json::Reader r(value);
  OcrEntity entity{r.text("text"), r.text("kind")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return entity;
}

Result<OcrLine> read_line(const json::Value& value) {
  json::Reader r(value);
  OcrLine line;
  line.text = r.text("text");
  line.confidence = r.f64("confidence");
  line.box = r.fixed_list<4>("box", json::as_f64);
  if (auto done = r.finish(); !done) return fail(done.error());
  return line;
}

Result<RunningApp> read_running_app(const json::Value& value) {
  json::Reader r(value);
  RunningApp app{r.text("name"), r.text("bundleId")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return app;
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The helper's contract words the runner's failures its own way, keeping only the operating
// system's description of what went wrong.
std::string helper_failure(const process::Error& error, const std::string& path,
                           std::chrono::milliseconds timeout) {
  switch (error.kind) {
    case process::Error::Kind::not_started:
      return fmt::format("failed to run {}: {}", path, error.cause);
    case process::Error::Kind::input_not_written:
      return fmt::format("failed to write helper stdin: {}", error.cause);
    case process::Error::Kind::not_completed:
      return fmt::format("helper did not complete: {}", error.cause);
    case process::Error::Kind::timed_out:
      return fmt::format("helper did not complete: timed out after {}", describe_duration(timeout));
    case process::Error::Kind::output_over_cap:
      return fmt::format("helper did not complete: output over its limit of {}", text::byte_size(process::kMaxOutput));
  }
  return fmt::format("helper did not complete: {}", error.text);
}

// One typed question: the runner's error unchanged, an unreadable answer named by its subcommand.
template <class Parse>
auto ask(const std::vector<std::string>& args, const std::optional<std::string>& input, const Options& options,
         Parse&& parse) -> std::invoke_result_t<Parse, std::string_view> {
  auto answer = run_helper(args, input, options);
  if (!answer) return fail(std::move(answer.error()));
  auto record = parse(*answer);
  if (!record) return fail(fmt::format("invalid {} output: {}", args.front(), record.error()));
  return record;
}

// Never destroyed: helper calls run on detached threads until the process ends.
std::optional<std::filesystem::path>& default_dir() {
  static auto& dir = *new std::optional<std::filesystem::path>;
  return dir;
}

}  // namespace

void set_default_dir(std::filesystem::path dir) { default_dir() = std::move(dir); }

// ---- Reading and writing -------------------------------------------------------------------------

Result<HelperContext> read_context(const json::Value& value) {
  json::Reader r(value);
  HelperContext c;
  c.app_name = r.text("appName");
  c.bundle_id = r.opt_text("bundleId");
  c.window_title = r.opt_text("windowTitle");
  c.window_id = r.opt_u32("windowId");
  c.url = r.opt_text("url");
  c.idle_seconds = r.f64("idleSeconds");
  if (auto done = r.finish(); !done) return fail(done.error());
  return c;
}

Result<LlmClassification> read_classification(const json::Value& value) {
  json::Reader r(value);
  LlmClassification c;
  c.available = r.boolean("available");
  c.reason = r.opt_text("reason");
  c.category = r.opt_text("category");
  c.task_label = r.opt_text("taskLabel");
  c.keywords = r.opt_list("keywords", json::as_text);
  c.pii_terms = r.opt_list("piiTerms", read_pii_term);
  if (auto done = r.finish(); !done) return fail(done.error());
  return c;
}

Result<LlmStatus> read_llm_status(const json::Value& value) {
  json::Reader r(value);
  LlmStatus s;
  s.available = r.boolean("available");
  s.reason = r.opt_text("reason");
  if (auto done = r.finish(); !done) return fail(done.error());
  return s;
}

Result<std::vector<RunningApp>> read_running_apps(const json::Value& value) {
  return json::Reader::list_of(value, read_running_app);
}

Result<HelperIcon> read_icon(const json::Value& value) {
  json::Reader r(value);
  HelperIcon icon{r.opt_text("png")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return icon;
}

Result<OcrOutput> read_ocr(const json::Value& value) {
  json::Reader r(value);
  OcrOutput o;
  o.lines = r.list("lines", read_line);
  o.avg_confidence = r.f64("avgConfidence");
  o.width = r.u32("width");
  o.height = r.u32("height");
  // Left out means none; `null` is refused like any other wrong type.
  if (r.raw("entities") != nullptr) o.entities = r.list("entities", read_entity);
  if (auto done = r.finish(); !done) return fail(done.error());
  return o;
}

Result<HelperContext> parse_context(std::string_view text) { return json::read_text(text, read_context); }
Result<LlmClassification> parse_classification(std::string_view text) {
  return json::read_text(text, read_classification);
}
Result<LlmStatus> parse_llm_status(std::string_view text) { return json::read_text(text, read_llm_status); }
Result<std::vector<RunningApp>> parse_running_apps(std::string_view text) {
  return json::read_text(text, read_running_apps);
}
Result<HelperIcon> parse_icon(std::string_view text) { return json::read_text(text, read_icon); }
Result<OcrOutput> parse_ocr(std::string_view text) { return json::read_text(text, read_ocr); }

Result<std::string> write_classify_input(const ClassifyInput& input) {
  try {
    json::Ordered o;
    o["appName"] = input.app_name;
    o["windowTitle"] = input.window_title ? json::Ordered(*input.window_title) : json::Ordered(nullptr);
    o["domain"] = input.domain ? json::Ordered(*input.domain) : json::Ordered(nullptr);
    o["text"] = input.text;
    return json::dump(o);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to encode classify input: {}", e.what()));
  }
}

std::string write_llm_status(const LlmStatus& status) {
  json::Ordered o;
  o["available"] = status.available;
  o["reason"] = status.reason ? json::Ordered(*status.reason) : json::Ordered(nullptr);
  return json::dump(o);
}

// ---- Line selection ------------------------------------------------------------------------------

Recognized OcrOutput::recognized() const {
  std::vector<const OcrLine*> kept;
  for (const auto& line : lines) {
    const double centre = line.box[1] + line.box[3] * 0.5;
    if (line.confidence >= kMinConfidence && centre >= kBandTop && centre <= kBandBottom) kept.push_back(&line);
  }

  std::vector<const OcrLine*> main;
  std::vector<const OcrLine*> left;
  for (const OcrLine* line : kept) (line->box[0] + line->box[2] < kLeftColumnEdge ? left : main).push_back(line);
  // A narrow column along the left edge (a sidebar) only goes last when there is real content to
  // put first; otherwise the helper's reading order is the best there is.
  if (main.size() >= kMainContentMinimum) {
    kept = std::move(main);
    kept.insert(kept.end(), left.begin(), left.end());
  }

  Recognized result;
  double sum = 0;
  for (const OcrLine* line : kept) {
    if (!result.lines.empty()) result.text += '\n';
    result.text += line->text;
    sum += line->confidence;
    result.lines.push_back({line->text, line->confidence});
  }
  result.line_count = result.lines.size();
  result.mean_confidence = result.lines.empty() ? 0.0 : sum / static_cast<double>(result.line_count);
  return result;
}

// ---- Running the helper --------------------------------------------------------------------------

std::chrono::milliseconds timeout_for(std::string_view subcommand) {
  return subcommand == "classify" || subcommand == "ocr" ? kLongTimeout : kShortTimeout;
}

Result<std::string> run_helper(const std::vector<std::string>& args, const std::optional<std::string>& input,
                               const Options& options) {
  std::filesystem::path dir;
  if (options.dir) {
    dir = *options.dir;
  } else {
    const auto& own = default_dir();
    if (!own || own->empty()) return fail("failed to resolve executable directory");
    dir = *own;
  }
  const std::string path = (dir / kHelperName).string();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("ordovane-helper not found next to executable: {}", path));

  process::Options run_options;
  run_options.input = input;
  run_options.timeout = options.timeout.value_or(timeout_for(args.empty() ? std::string_view() : args.front()));
  auto output = process::run(path, args, run_options);
  if (!output) return fail(helper_failure(output.error(), path, *run_options.timeout));
  if (output->success()) return text::trim(text::lossy_utf8(output->out));

  std::string err = text::trim(text::lossy_utf8(output->err));
  if (!err.empty()) return fail(std::move(err));
  return fail(fmt::format("helper exited with {}", output->describe()));
}

Result<HelperContext> get_context(const Options& options) {
  return ask({"context"}, std::nullopt, options, parse_context);
}

Result<LlmClassification> classify(const ClassifyInput& input, const Options& options) {
  auto question = write_classify_input(input);
  if (!question) return fail(std::move(question.error()));
  return ask({"classify"}, std::move(*question), options, parse_classification);
}

Result<LlmStatus> llm_status(const Options& options) {
  return ask({"llm-status"}, std::nullopt, options, parse_llm_status);
}

Result<std::vector<RunningApp>> running_apps(const Options& options) {
  return ask({"running-apps"}, std::nullopt, options, parse_running_apps);
}

Result<HelperIcon> icon(const std::string& bundle_id, const Options& options) {
  return ask({"icon", bundle_id}, std::nullopt, options, parse_icon);
}

Result<OcrOutput> ocr(std::optional<uint32_t> window_id, const Options& options) {
  std::vector<std::string> args{"ocr"};
  if (window_id) args.push_back(std::to_string(*window_id));
  return ask(args, std::nullopt, options, parse_ocr);
}

}  // namespace ordovane::helper
