// hm_embedgen: writes a C++ source that holds files as read-only data, with a
// function returning them as an embed::Bundle. Run by hm_embed() at build time.
//
//   hm_embedgen --output OUT.cpp --namespace NS --function FN [--base DIR] [--gzip] [--list LIST] FILE...
//
// LIST names a file that holds more files, one path a line: for inputs whose
// names are known only once another build step has run (content-hashed names).

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/embed/embed.h"

namespace {

namespace fs = std::filesystem;
namespace embed = hollowmark::platform::embed;

struct Input {
  std::string key;
  fs::path source;
  std::string data;
  std::string gzip;
};

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// gzip with a zero timestamp, so that the output depends only on the input.
std::optional<std::string> Gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

// Writes bytes as adjacent string literals. Three-digit octal escapes cannot
// swallow a following digit, unlike hex ones.
void WriteLiteral(std::ostream& out, std::string_view bytes) {
  static constexpr size_t kLine = 100;
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out << "\"\n\"";
      column = 0;
    }
    if (c == '\\' || c == '"' || c == '?') {  // '?': no trigraph warnings
      out << '\\' << c;
      column += 2;
    } else if (c == '\n') {
      out << "\\n";
      column = kLine;  // keep text files line by line
    } else if (c >= 0x20 && c < 0x7f) {
      out << c;
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

int Fail(const std::string& message) {
  std::cerr << "hm_embedgen: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, ns, function;
  std::optional<fs::path> base;
  bool gzip = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--output" && (v = value())) {
      output = *v;
    } else if (arg == "--namespace" && (v = value())) {
      ns = *v;
    } else if (arg == "--function" && (v = value())) {
      function = *v;
    } else if (arg == "--base" && (v = value())) {
      base = fs::path(*v);
    } else if (arg == "--gzip") {
      gzip = true;
    } else if (arg == "--list" && (v = value())) {
      auto list = ReadFile(*v);
      if (!list) return Fail("cannot read " + *v);
      std::istringstream lines(*list);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) files.emplace_back(line);
      }
    } else if (arg.starts_with("--")) {
      return Fail("bad argument " + arg);
    } else {
      files.emplace_back(arg);
    }
  }
  if (output.empty() || ns.empty() || function.empty() || files.empty()) {
    return Fail("usage: --output OUT.cpp --namespace NS --function FN [--base DIR] [--gzip] [--list LIST] FILE...");
  }

  std::vector<Input> inputs;
  for (const auto& file : files) {
    Input in;
    in.source = file;
    if (base) {
      fs::path rel = file.lexically_normal().lexically_relative(base->lexically_normal());
      if (rel.empty() || *rel.begin() == "..") return Fail(file.string() + " is not below " + base->string());
      in.key = rel.generic_string();
    } else {
      in.key = file.filename().string();
    }
    auto data = ReadFile(file);
    if (!data) return Fail("cannot read " + file.string());
    in.data = std::move(*data);
    if (gzip && embed::Compressible(embed::ContentTypeFor(in.key))) {
      auto z = Gzip(in.data);
      if (!z) return Fail("cannot compress " + file.string());
      if (z->size() < in.data.size()) in.gzip = std::move(*z);
    }
    inputs.push_back(std::move(in));
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].key == inputs[i - 1].key) return Fail("two files named " + inputs[i].key);
  }

  std::ostringstream out;
  out << "// Generated by hm_embedgen from the build's input files; do not edit.\n"
         "#include \"internal/platform/embed/embed.h\"\n\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n"
      << "using ::hollowmark::platform::embed::File;\n\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    out << "// " << inputs[i].key << "\n";
    out << "const char kData" << i << "[] =\n";
    WriteLiteral(out, inputs[i].data);
    out << ";\n";
    if (!inputs[i].gzip.empty()) {
      out << "const char kGzip" << i << "[] =\n";
      WriteLiteral(out, inputs[i].gzip);
      out << ";\n";
    }
    out << "\n";
  }
  out << "const File kFiles[] = {\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    out << "    {";
    WriteLiteral(out, inputs[i].key);
    out << ", ";
    WriteLiteral(out, embed::ContentTypeFor(inputs[i].key));
    out << ", {kData" << i << ", sizeof(kData" << i << ") - 1}, ";
    if (inputs[i].gzip.empty()) {
      out << "{}";
    } else {
      out << "{kGzip" << i << ", sizeof(kGzip" << i << ") - 1}";
    }
    out << "},\n";
  }
  out << "};\n\n"
      << "constexpr ::hollowmark::platform::embed::Bundle kBundle{kFiles};\n\n"
      << "}  // namespace\n\n"
      << "const ::hollowmark::platform::embed::Bundle& " << function << "() { return kBundle; }\n\n"
      << "}  // namespace " << ns << "\n";

  // Written aside and renamed, so that an interrupted build leaves no half file.
  fs::path target(output);
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f.flush()) return Fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return Fail("cannot write " + target.string() + ": " + ec.message());
  return 0;
}
