#include "platform/json_pruned.h"

#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

namespace {

[[noreturn]] void malformed(const char* what) {
    throw JsonParseError(std::string("invalid JSON: ") + what);
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One pass over the text with its own stack, so that no nesting reaches the call stack: checks
// the grammar and copies every token except those of containers opened deeper than the limit,
// each of which becomes one null.
class Pruner {
public:
    Pruner(std::string_view text, std::size_t maxDepth)
        : m_text(text)
        , m_maxDepth(maxDepth) {
        m_out.reserve(text.size());
    }

    std::string run() {
        skipSpace();
        value();
        for (;;) {
            skipSpace();
            if (m_open.empty())
                break;
            const bool inObject = m_open.back() == '{';
            const char end = inObject ? '}' : ']';
            if (m_justOpened) {
                m_justOpened = false;
                if (peek() == end) {
                    ++m_at;
                    close(end);
                } else if (inObject) {
                    member();
                } else {
                    value();
                }
                continue;
            }
            const char c = next("unexpected end of text");
            if (c == ',') {
                emit(",");
                skipSpace();
                if (inObject)
                    member();
                else
                    value();
            } else if (c == end) {
                close(c);
            } else {
                malformed("expected a comma or the end of a container");
            }
        }
        if (m_at != m_text.size())
            malformed("text after the value");
        return std::move(m_out);
    }

    bool pruned() const { return m_prunedAnything; }

private:
    char next(const char* what) {
        if (m_at >= m_text.size())
            malformed(what);
        return m_text[m_at++];
    }

    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    void skipSpace() {
        while (m_at < m_text.size() && isSpace(m_text[m_at]))
            ++m_at;
    }

    void emit(std::string_view token) {
        if (m_prunedFrom == 0)
            m_out.append(token);
    }

    // An object's member up to its value; the value itself is read here too.
    void member() {
        if (peek() != '"')
            malformed("expected a member name");
        string();
        skipSpace();
        if (next("expected a colon") != ':')
            malformed("expected a colon");
        emit(":");
        skipSpace();
        value();
    }

    // A value; a container is only opened here, and `run` reads its items.
    void value() {
        const char c = peek();
        if (c == '{' || c == '[') {
            ++m_at;
            m_open.push_back(c);
            if (m_prunedFrom == 0 && m_open.size() > m_maxDepth) {
                m_out.append("null");
                m_prunedFrom = m_open.size();
                m_prunedAnything = true;
            }
            emit(std::string_view(&c, 1));
            m_justOpened = true;
        } else if (c == '"') {
            string();
        } else if (c == '-' || isDigit(c)) {
            number();
        } else if (!literal("true") && !literal("false") && !literal("null")) {
            malformed("expected a value");
        }
    }

    void close(char end) {
        emit(std::string_view(&end, 1));
        if (m_prunedFrom == m_open.size())
            m_prunedFrom = 0;
        m_open.pop_back();
    }

    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        emit(word);
        return true;
    }

    void string() {
        const std::size_t start = m_at++;
        for (;;) {
            const char c = next("unterminated string");
            if (c == '"')
                break;
            if (static_cast<unsigned char>(c) < 0x20)
                malformed("control character in a string");
            if (c != '\\')
                continue;
            const char escape = next("unterminated string");
            if (escape == 'u') {
                for (int i = 0; i < 4; ++i)
                    if (!isHexDigit(next("unterminated string")))
                        malformed("bad unicode escape");
            } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                malformed("bad escape");
            }
        }
        emit(m_text.substr(start, m_at - start));
    }

    void digits() {
        if (!isDigit(peek()))
            malformed("bad number");
        while (isDigit(peek()))
            ++m_at;
    }

    void number() {
        const std::size_t start = m_at;
        if (peek() == '-')
            ++m_at;
        if (peek() == '0')
            ++m_at;
        else
            digits();
        if (peek() == '.') {
            ++m_at;
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            digits();
        }
        emit(m_text.substr(start, m_at - start));
    }

    std::string_view m_text;
    std::size_t m_maxDepth;
    std::size_t m_at = 0;
    std::vector<char> m_open;
    // The depth of the container being read as null; 0 while nothing is.
    std::size_t m_prunedFrom = 0;
    bool m_justOpened = false;
    bool m_prunedAnything = false;
    std::string m_out;
};

} // namespace

PrunedJson parseJsonPruned(std::string_view text, const JsonLimits& limits) {
    // Most texts are within the depth: the second pass is only for those the reader refused.
    try {
        return {parseJson(text, limits), false};
    } catch (const JsonParseError&) {
        if (text.size() > limits.maxBytes || !isValidUtf8(text))
            throw;
    }
    Pruner pruner(text, limits.maxDepth);
    std::string kept = pruner.run();
    if (!pruner.pruned())
        return {parseJson(text, limits), false}; // refused for another reason: say which
    // The byte limit was the received text's to meet: the kept text grows by two bytes for each
    // empty container read as null ("[]" becomes "null").
    JsonLimits keptLimits = limits;
    keptLimits.maxBytes = std::max(limits.maxBytes, kept.size());
    return {parseJson(kept, keptLimits), true};
}

} // namespace platform
