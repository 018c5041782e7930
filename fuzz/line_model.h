// A plain model of how a text file is read, byte by byte, for the fuzz
// targets to hold the buffered reader and the whole transformation against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestravo::fuzz {

class LineModel {
 public:
  // Ctrl-Z bytes that only Ctrl-Z bytes follow to the end are the end mark,
  // not text.
  explicit LineModel(std::string_view data) : data_(data.substr(0, TextLength(data))) {}

  bool Eof() const { return pos_ >= data_.size(); }

  // The text of the current line up to CR, LF, the end or `maximum` bytes;
  // the line end stays unread.
  std::string ReadStr(int maximum) {
    const size_t max = static_cast<size_t>(std::clamp(maximum, 0, 255));
    std::string s;
    while (pos_ < data_.size() && s.size() < max && !LineEnd(pos_)) s.push_back(data_[pos_++]);
    return s;
  }

  // Past the next line end: CR LF, CR or LF.
  void SkipLine() {
    while (pos_ < data_.size()) {
      const bool cr = Byte(pos_) == 13;
      if (!LineEnd(pos_++)) continue;
      if (cr && pos_ < data_.size() && Byte(pos_) == 10) ++pos_;
      return;
    }
  }

  std::string ReadLine() {
    std::string s = ReadStr(255);
    SkipLine();
    return s;
  }

  // Every line a reader gets from the file, in order.
  static std::vector<std::string> Lines(std::string_view data) {
    LineModel m(data);
    std::vector<std::string> lines;
    while (!m.Eof()) lines.push_back(m.ReadLine());
    return lines;
  }

 private:
  static size_t TextLength(std::string_view data) {
    size_t end = data.size();
    while (end > 0 && data[end - 1] == 26) --end;
    return end;
  }
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(data_[i]); }
  bool LineEnd(size_t i) const { return Byte(i) == 13 || Byte(i) == 10; }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace kestravo::fuzz
