// A small terminal for tests: takes the bytes a program wrote to its terminal
// and keeps the screen they draw (the main and the alternate screen), the
// cursor's visibility, line wrap and the bells. It knows what varo writes:
// cursor position, erase in line and display, SGR (ignored), the private
// modes 1049, 25 and 7, CR, LF, BEL and UTF-8 text, one column a character.
//
// A program that redraws rows top to bottom begins a new frame where the
// cursor goes to a row no lower than the one it went to last: frame_done is
// told then, before anything of the new frame is drawn, so that what it sees
// is a whole frame (what was read so far may end in the middle of one).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

class VtScreen {
  public:
    explicit VtScreen(int rows = 24, int columns = 80) : rows_(rows), columns_(columns) {
        main_ = blank();
        alternate_ = blank();
    }

    void feed(const std::string &bytes) {
        for (const char c : bytes) take(static_cast<unsigned char>(c));
    }

    std::function<void(const VtScreen &)> frame_done = [](const VtScreen &) {};

    bool alternate() const { return on_alternate_; }
    bool cursor_visible() const { return cursor_visible_; }
    bool wraps() const { return wrap_; }
    int bells() const { return bells_; }
    /// Row r (0-based) of the screen shown, without trailing blanks.
    std::string row(int r) const {
        const auto &cells = screen()[std::size_t(r)];
        std::string out;
        std::size_t end = cells.size();
        while (end > 0 && cells[end - 1] == " ") --end;
        for (std::size_t i = 0; i < end; ++i) out += cells[i];
        return out;
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int r = 0; r < rows_; ++r) out.push_back(row(r));
        return out;
    }
    /// The first row holding text, or -1.
    int find(const std::string &text) const {
        for (int r = 0; r < rows_; ++r)
            if (row(r).find(text) != std::string::npos) return r;
        return -1;
    }
    std::string text() const {
        std::string out;
        for (int r = 0; r < rows_; ++r) out += row(r) + "\n";
        return out;
    }

  private:
    using Screen = std::vector<std::vector<std::string>>;
    Screen blank() const { return Screen(std::size_t(rows_), std::vector<std::string>(std::size_t(columns_), " ")); }
    Screen &screen() { return on_alternate_ ? alternate_ : main_; }
    const Screen &screen() const { return on_alternate_ ? alternate_ : main_; }

    void take(unsigned char c) {
        if (state_ == State::escape) {
            state_ = c == '[' ? State::csi : State::text;
            params_.clear();
            return;
        }
        if (state_ == State::csi) {
            if (c >= 0x40 && c <= 0x7E) {
                control(char(c));
                state_ = State::text;
            } else {
                params_ += char(c);
            }
            return;
        }
        if (c == 0x1B) {
            state_ = State::escape;
        } else if (c == '\a') {
            ++bells_;
        } else if (c == '\r') {
            col_ = 0;
        } else if (c == '\n') {
            line_feed();
        } else if ((c & 0xC0) == 0x80) {
            pending_ += char(c); // a UTF-8 character goes on
            if (pending_.size() == expected_) place(pending_);
        } else if (c >= 0xC0) {
            pending_ = std::string(1, char(c));
            expected_ = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        } else if (c >= 0x20 && c < 0x7F) {
            place(std::string(1, char(c)));
        }
    }

    void place(const std::string &character) {
        if (col_ >= columns_) {
            if (!wrap_) {
                col_ = columns_ - 1;
            } else {
                col_ = 0;
                line_feed();
            }
        }
        screen()[std::size_t(row_)][std::size_t(col_)] = character;
        ++col_;
        pending_.clear();
    }

    void line_feed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        Screen &s = screen();
        s.erase(s.begin());
        s.push_back(std::vector<std::string>(std::size_t(columns_), " "));
    }

    int param(std::size_t i, int fallback) const {
        std::vector<std::string> parts(1);
        for (const char ch : params_) {
            if (ch == ';') parts.emplace_back();
            else parts.back() += ch;
        }
        if (i >= parts.size() || parts[i].empty()) return fallback;
        return std::stoi(parts[i]);
    }

    void control(char final) {
        if (!params_.empty() && params_[0] == '?') {
            const int mode = std::stoi(params_.substr(1));
            const bool on = final == 'h';
            if (mode == 1049 && on != on_alternate_) {
                on_alternate_ = on;
                if (on) {
                    saved_row_ = row_;
                    saved_col_ = col_;
                    alternate_ = blank();
                } else {
                    row_ = saved_row_;
                    col_ = saved_col_;
                }
            } else if (mode == 25) {
                cursor_visible_ = on;
            } else if (mode == 7) {
                wrap_ = on;
            }
            return;
        }
        switch (final) {
        case 'H':
            if (param(0, 1) <= last_row_) frame_done(*this);
            last_row_ = param(0, 1);
            row_ = std::min(std::max(param(0, 1), 1), rows_) - 1;
            col_ = std::min(std::max(param(1, 1), 1), columns_) - 1;
            break;
        case 'J':
            if (param(0, 0) == 2) screen() = blank();
            break;
        case 'K':
            for (int i = col_; i < columns_; ++i) screen()[std::size_t(row_)][std::size_t(i)] = " ";
            break;
        default: break; // SGR and the rest change nothing that is asserted
        }
    }

    enum class State { text, escape, csi };
    int rows_, columns_;
    Screen main_, alternate_;
    bool on_alternate_ = false;
    bool cursor_visible_ = true;
    bool wrap_ = true;
    int bells_ = 0;
    int row_ = 0, col_ = 0;
    int saved_row_ = 0, saved_col_ = 0;
    int last_row_ = 0; ///< the row (1-based) the cursor was last sent to
    State state_ = State::text;
    std::string params_;
    std::string pending_;
    std::size_t expected_ = 0;
};
