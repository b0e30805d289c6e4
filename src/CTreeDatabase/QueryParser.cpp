#include "CTreeDatabase/QueryParser.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace I2 {

namespace {

// Positions are 32-bit and the end token sits one past the last byte, so the
// longest text that every position can describe is one byte short of 4 GiB.
constexpr size_t kMaxQueryLength = std::numeric_limits<uint32_t>::max() - 1;

// Blanks skipped before a token: isspace of the "C" locale, fixed here so
// that a host's setlocale cannot change how a query reads.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsEscapeItem(char c) { return toEscapeItems.find(c) != std::string::npos; }

// True when `c` ends a word; `token` then gets the kind `c` makes on its own.
// The end of the text is also a delimiter, but it is found by position, not by
// a character, so that a zero byte inside the text stays an ordinary byte.
bool getIsDelimiterType(char c, QParserToken& token) {
    switch (c) {
        case '(': token.type = QPToken::OPEN_PAREN; return true;
        case ')': token.type = QPToken::CLOSE_PAREN; return true;
        case '[': token.type = QPToken::OPEN_BRACKET; return true;
        case ']': token.type = QPToken::CLOSE_BRACKET; return true;
        case '{': token.type = QPToken::OPEN_BRACE; return true;
        case '}': token.type = QPToken::CLOSE_BRACE; return true;
        case ':': token.type = QPToken::COLON; return true;
        // A space never starts a token (blanks are skipped first), it only
        // ends a word, so the kind it carries is never seen.
        case '"':
        case ' ': token.type = QPToken::QUOTE; return true;
        default: return false;
    }
}

QExprType ParserToExprToken(QPToken token) {
    switch (token) {
        case QPToken::AND: return QExprType::AND;
        case QPToken::OR: return QExprType::OR;
        case QPToken::AND_NOTIN: return QExprType::NOTIN;
        default: return QExprType::ERR_OP;
    }
}

QPToken WordKind(std::string_view text) {
    switch (text.size()) {  // most words are no operator; tell by length first
        case 2: return text == "OR" || text == "or" ? QPToken::OR : QPToken::WORD;
        case 3: return text == "AND" || text == "and" ? QPToken::AND : QPToken::WORD;
        case 9: return text == "AND_NOTIN" || text == "and_notin" ? QPToken::AND_NOTIN : QPToken::WORD;
        default: return QPToken::WORD;
    }
}

// Joins an operand to the tree of its level. Two operands with nothing
// between them are refused rather than letting the later one replace the
// earlier: dropping part of a query would silently widen or narrow the search.
void Fold(std::unique_ptr<QExpression>& tree, std::unique_ptr<QExpression> operand, QPToken& pending,
          uint32_t position) {
    if (pending != QPToken::NONE) {
        auto binary = std::make_unique<QBinaryExpr>();
        binary->SetType(ParserToExprToken(pending));
        binary->SetLeft(std::move(tree));
        binary->SetRight(std::move(operand));
        tree = std::move(binary);
        pending = QPToken::NONE;
    } else if (tree) {
        throw QParseException("Missing operator", position);
    } else {
        tree = std::move(operand);
    }
}

}  // namespace

std::string QParserToken::str() const {
    return "Token [" + std::to_string(static_cast<int32_t>(type)) + "]->" + text + "\n";
}

QParseException::QParseException(const std::string& message, uint32_t position)
    : m_message(message + " at " + std::to_string(position)) {}

QParseException::~QParseException() = default;

QueryParser::QueryParser(std::string query)
    : m_query(std::move(query)),
      m_text(m_query),
      m_length(static_cast<uint32_t>(std::min(m_query.size(), kMaxQueryLength))) {}

// A group's text is part of its parent's text, so it is never longer.
QueryParser::QueryParser(GroupTag, std::string_view groupText)
    : m_text(groupText), m_length(static_cast<uint32_t>(groupText.size())) {}

QParserToken QueryParser::GetToken() {
    while (m_pos < m_length && IsBlank(m_text[m_pos])) ++m_pos;
    const uint32_t start = m_pos;
    QParserToken token;
    for (;;) {
        if (m_pos >= m_length) {
            if (m_pos == start) {
                token.type = QPToken::END;
                ++m_pos;
                return token;
            }
            break;  // the word runs to the end of the text
        }
        const char c = m_text[m_pos++];
        if (c == '\\') {
            if (m_pos >= m_length) throw QParseException("Unmatched '' escape character", m_length);
            ++m_pos;  // the escaped byte belongs to the word, whatever it is
            continue;
        }
        if (getIsDelimiterType(c, token)) {
            if (m_pos - 1 == start) {
                token.text.assign(1, c);
                return token;
            }
            --m_pos;  // read the delimiter again as the next token
            break;
        }
    }
    token.text.assign(m_text.data() + start, m_pos - start);
    token.type = WordKind(token.text);
    return token;
}

std::string QueryParser::GetQuotedString() {
    const uint32_t start = m_pos;
    std::string text;
    for (;;) {
        // Copy the run of ordinary bytes in one step.
        uint32_t runEnd = m_pos;
        while (runEnd < m_length && m_text[runEnd] != '"' && m_text[runEnd] != '\\') ++runEnd;
        if (runEnd > m_pos) text.append(m_text.data() + m_pos, runEnd - m_pos);
        m_pos = runEnd;
        if (m_pos >= m_length) throw QParseException("Unmatched quote", start);
        if (m_text[m_pos++] == '"') return text;
        // A backslash: dropped only before one of toEscapeItems; the byte after
        // it never ends the string.
        if (m_pos >= m_length) throw QParseException("Unmatched quote", start);
        const char escaped = m_text[m_pos++];
        if (!IsEscapeItem(escaped)) text += '\\';
        text += escaped;
    }
}

void QueryParser::GetListValues(QListValue& list) {
    const uint32_t start = m_pos;
    std::string item;
    for (;;) {
        uint32_t runEnd = m_pos;
        while (runEnd < m_length && m_text[runEnd] != ',' && m_text[runEnd] != '}' && m_text[runEnd] != '\\')
            ++runEnd;
        if (runEnd > m_pos) item.append(m_text.data() + m_pos, runEnd - m_pos);
        m_pos = runEnd;
        if (m_pos >= m_length) throw QParseException("Unmatched Parenthesis", start);
        const char c = m_text[m_pos++];
        if (c == ',') {
            list.AddItem(std::move(item));  // empty items count, except a last one
            item.clear();
        } else if (c == '}') {
            if (!item.empty()) list.AddItem(std::move(item));
            return;
        } else {
            if (m_pos >= m_length) throw QParseException("Unmatched Parenthesis", start);
            const char escaped = m_text[m_pos++];
            if (!IsEscapeItem(escaped)) item += '\\';
            item += escaped;
        }
    }
}

std::string QueryParser::GetSubExpr() { return std::string(GroupText()); }

std::string_view QueryParser::GroupText() {
    const uint32_t start = m_pos;
    uint32_t nesting = 0;
    bool inQuotes = false;
    while (m_pos < m_length) {
        const char c = m_text[m_pos];
        if (c == '\\') {
            m_pos += 2;
            continue;
        }
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (!inQuotes && (m_pos == 0 || m_text[m_pos - 1] != '\\')) {
            if (c == '(') {
                ++nesting;
            } else if (c == ')') {
                if (nesting == 0) return m_text.substr(start, m_pos - start);
                --nesting;
            }
        }
        ++m_pos;
    }
    throw QParseException("Unmatched bracket", start);
}

std::unique_ptr<QValue> QueryParser::GetValue(const std::string& termName) {
    QParserToken token = GetToken();
    switch (token.type) {
        case QPToken::WORD: return std::make_unique<QSimpleValue>(std::move(token.text));
        case QPToken::QUOTE: return std::make_unique<QSimpleValue>(GetQuotedString());
        case QPToken::OPEN_BRACE: {
            auto list = std::make_unique<QListValue>();
            GetListValues(*list);
            return list;
        }
        case QPToken::OPEN_BRACKET: {
            QParserToken low = GetToken();
            if (low.type != QPToken::WORD) throw QParseException("Invalid value found in range query");
            if (GetToken().text != "TO") throw QParseException("Expected 'TO' in range");
            QParserToken high = GetToken();
            if (high.type != QPToken::WORD) throw QParseException("Invalid value found in range query");
            if (GetToken().type != QPToken::CLOSE_BRACKET) throw QParseException("Invalid Range");
            return std::make_unique<QRangeValue>(std::move(low.text), std::move(high.text));
        }
        default: throw QParseException("Invalid value specified for term [ " + termName + " ]");
    }
}

std::unique_ptr<QExpression> QueryParser::QParse(uint32_t depth) {
    if (m_text.size() > kMaxQueryLength) throw QParseException("Query too long");

    // One entry per open group, innermost last. Groups are parsed by parsers
    // of their own, as nested calls would, but kept on the heap so that the
    // thread stack does not grow with the nesting.
    struct Level {
        QueryParser* parser;
        std::unique_ptr<QueryParser> owned;  // empty for this parser
        uint32_t depth;
        std::unique_ptr<QExpression> tree;
        std::unique_ptr<QExpression> group;  // parsed at "(", folded at its ")"
        QPToken pending = QPToken::NONE;
    };
    std::vector<Level> levels;
    levels.push_back(Level{this, nullptr, depth, nullptr, nullptr});

    for (;;) {
        Level& level = levels.back();
        QueryParser& parser = *level.parser;
        QParserToken token = parser.GetToken();
        switch (token.type) {
            case QPToken::OPEN_PAREN: {
                if (level.depth >= MAX_NESTING_DEPTH) throw QParseException("Query nested too deeply", parser.m_pos);
                std::unique_ptr<QueryParser> group(new QueryParser(GroupTag(), parser.GroupText()));
                const uint32_t groupDepth = level.depth + 1;
                parser.m_prevToken = std::move(token);
                QueryParser* groupParser = group.get();
                levels.push_back(Level{groupParser, std::move(group), groupDepth, nullptr, nullptr});
                continue;  // `level` is stale after the push
            }
            case QPToken::CLOSE_PAREN:
                if (!level.group) throw QParseException("Unmatched bracket", parser.m_pos);
                Fold(level.tree, std::move(level.group), level.pending, parser.m_pos);
                break;
            case QPToken::COLON: {
                if (parser.m_prevToken.type != QPToken::WORD)
                    throw QParseException("Invalid term found", parser.m_pos);
                const uint32_t colonEnd = parser.m_pos;
                auto term = std::make_unique<QTermExpression>(std::move(parser.m_prevToken.text));
                term->SetValue(parser.GetValue(term->GetName()));
                Fold(level.tree, std::move(term), level.pending, colonEnd);
                break;
            }
            case QPToken::AND:
            case QPToken::OR:
            case QPToken::AND_NOTIN:
                // Without a left operand the operator would make a node with a
                // missing operand, which nothing downstream can evaluate.
                if (!level.tree) throw QParseException("Missing operand before [ " + token.text + " ]");
                level.pending = token.type;  // replaces an operator still pending
                break;
            case QPToken::WORD:
                break;  // only a name if a colon follows; else the next word replaces it
            case QPToken::END: {
                const QPToken last = parser.m_prevToken.type;
                if (last != QPToken::COLON && last != QPToken::CLOSE_PAREN)
                    throw QParseException("Unexpected value " + parser.m_prevToken.text, parser.m_pos);
                if (levels.size() == 1) return std::move(level.tree);
                std::unique_ptr<QExpression> result = std::move(level.tree);
                levels.pop_back();
                levels.back().group = std::move(result);
                continue;  // the enclosing parser reads the group's ")" next
            }
            default:
                throw QParseException("Unexpected value [ " + token.text + " ]");
        }
        parser.m_prevToken = std::move(token);
    }
}

}  // namespace I2
