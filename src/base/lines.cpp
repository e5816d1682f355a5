#include "base/lines.h"

namespace tarn {

LineSplitter::LineSplitter(std::size_t maxLine) : max_(maxLine) {}

void LineSplitter::append(std::string_view bytes) {
    // Dropping what was handed out keeps the buffer at most the limit plus this read.
    pending_.erase(0, start_);
    searched_ -= start_;
    start_ = 0;
    pending_.append(bytes);
}

std::optional<Line> LineSplitter::next() {
    const auto nl = pending_.find('\n', searched_);
    if (nl != std::string::npos && nl - start_ <= max_) return take(nl - start_, 1, true);
    if (pending_.size() - start_ > max_) return take(max_, 0, false);
    searched_ = pending_.size();
    return std::nullopt;
}

std::optional<Line> LineSplitter::rest() {
    if (start_ == pending_.size()) return std::nullopt;
    return take(pending_.size() - start_, 0, true);
}

// Hands out `len` bytes from the start and skips `skip` more; `ends` when they close the line.
Line LineSplitter::take(std::size_t len, std::size_t skip, bool ends) {
    std::string_view text(pending_.data() + start_, len);
    if (ends) {
        while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    Line line{text, cutting_ ? Line::Piece::Later : Line::Piece::First};
    if (ends && !cutting_) line.piece = Line::Piece::Whole;
    cutting_ = !ends;
    start_ += len + skip;
    searched_ = start_;
    return line;
}

}  // namespace tarn
