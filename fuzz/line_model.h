// A plain model of how a log is read, for the fuzz targets to hold the line
// source and the whole pass against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo::fuzz {

// A line as read: its text's first 255 characters, what follows them of a
// longer line, and the line end it had ("" for a last line without one).
struct ModelLine {
  std::string text, rest, end;
  std::string Bytes() const { return text + rest + end; }
  bool operator==(const ModelLine&) const = default;
};

class LineModel {
 public:
  static constexpr size_t kMaxLine = 255;

  // Ctrl-Z bytes that only Ctrl-Z bytes follow to the end are the end mark,
  // not text.
  explicit LineModel(std::string_view data) : data_(data.substr(0, TextLength(data))) {}

  bool Eof() const { return pos_ >= data_.size(); }

  // The text of the current line up to CR, LF, the end or `maximum` bytes;
  // the line end stays unread.
  std::string ReadStr(int maximum) {
    const size_t max = static_cast<size_t>(std::clamp(maximum, 0, 255));
    const size_t n = std::min(TextEnd() - pos_, max);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  // The current line with the line end it had, and past it.
  ModelLine ReadLineWithEnd() {
    ModelLine line;
    line.text = ReadStr(static_cast<int>(kMaxLine));
    line.rest = std::string(data_.substr(pos_, TextEnd() - pos_));
    line.end = EndOfLine();
    return line;
  }

  // Every line a reader gets from the file, in order, with its line end.
  static std::vector<ModelLine> LinesWithEnds(std::string_view data) {
    LineModel m(data);
    std::vector<ModelLine> lines;
    while (!m.Eof()) lines.push_back(m.ReadLineWithEnd());
    return lines;
  }

  // What those lines add up to: the file without its end mark.
  static std::string AsRead(const std::vector<ModelLine>& lines) {
    std::string bytes;
    for (const ModelLine& line : lines) bytes += line.Bytes();
    return bytes;
  }

  static size_t TextLength(std::string_view data) {
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 26) --end;
    return end;
  }

 private:
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(data_[i]); }

  // Where the current line's text ends: at its CR or LF, or the end.
  size_t TextEnd() const { return std::min(data_.find_first_of("\r\n", pos_), data_.size()); }

  // Skips what is left of the line's text, then its line end, and gives
  // that line end.
  std::string EndOfLine() {
    pos_ = TextEnd();
    if (pos_ == data_.size()) return "";
    const size_t from = pos_++;
    if (Byte(from) == 13 && pos_ < data_.size() && Byte(pos_) == 10) ++pos_;
    return std::string(data_.substr(from, pos_ - from));
  }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace kestravo::fuzz
