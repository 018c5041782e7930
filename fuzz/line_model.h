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
  explicit LineModel(std::string_view data) : data_(data) {}

  bool Eof() const { return pos_ >= data_.size() || Byte(pos_) == 26; }

  // The text of the current line up to CR, Ctrl-Z, the end or `maximum`
  // bytes; the line end stays unread.
  std::string ReadStr(int maximum) {
    const size_t max = static_cast<size_t>(std::clamp(maximum, 0, 255));
    std::string s;
    while (pos_ < data_.size() && s.size() < max && Byte(pos_) != 13 && Byte(pos_) != 26) {
      s.push_back(data_[pos_++]);
    }
    return s;
  }

  // Past the next CR (and an LF right after it); stops in front of Ctrl-Z.
  void SkipLine() {
    while (pos_ < data_.size()) {
      unsigned char c = Byte(pos_);
      if (c == 26) return;
      ++pos_;
      if (c == 13) {
        if (pos_ < data_.size() && Byte(pos_) == 10) ++pos_;
        return;
      }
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
  unsigned char Byte(size_t i) const { return static_cast<unsigned char>(data_[i]); }

  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace kestravo::fuzz
