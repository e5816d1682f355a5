#pragma once
// Splitting a byte stream into lines, with a bound on what a line may hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

// One line of a stream, or one piece of a line longer than the limit. A line that ends at its
// line feed loses that line feed and the carriage returns before it; a piece cut at the limit
// keeps its bytes as they came.
struct Line {
    enum class Piece {
        Whole,  // a complete line
        First,  // the first piece of an overlong line
        Later,  // a later piece of an overlong line, its last one included
    };
    std::string_view text;
    Piece piece = Piece::Whole;
};

// Splits what a stream delivers into lines. A line longer than the limit comes out in pieces of
// the limit's size, so that what is held never grows with the line: a peer that sends an endless
// line costs the limit and one read, not memory without bound. Each reader decides what a piece
// means to it.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t maxLine);

    // Adds the bytes of one read. Take every line with next() before the next append: the bytes
    // held are then at most the limit plus one read.
    void append(std::string_view bytes);
    // The next line or piece, or nothing while neither a line feed nor the limit has been
    // reached. Its text stays valid until the next append.
    std::optional<Line> next();
    // At the end of the stream: what follows the last line feed, if anything.
    std::optional<Line> rest();
    // The bytes held now, for checking the bound.
    std::size_t held() const { return pending_.size(); }

  private:
    Line take(std::size_t len, std::size_t skip, bool ends);

    std::size_t max_;
    std::string pending_;
    std::size_t start_ = 0;     // the first byte not yet handed out
    std::size_t searched_ = 0;  // no line feed lies between start_ and here
    bool cutting_ = false;      // the line being read has been cut already
};

}  // namespace tarn
