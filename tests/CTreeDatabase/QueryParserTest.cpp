/*
 * Checks the query parser and its expression tree from the outside: a table of cases, direct
 * checks of tokens, readers, values and exceptions, a random query generator compared against a
 * model text, and depth checks on a reduced stack. Most checks go through ParseToText, which turns
 * either a parsed tree or a QParseException into one string that can be compared. The generator
 * builds each query together with the exact text its tree must print. The depth tests run parsing,
 * printing and destruction on a 256 KiB thread through RunOnSmallStack, which carries any
 * exception back to the test thread and rethrows it there.
 */
#include "CTreeDatabase/QueryParser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <exception>
#include <functional>
#include <random>
#include <utility>

#include "CTreeDatabase/QueryParserCases.h"

namespace I2 {
namespace {

// The tree's text, or the exception's message prefixed with "error: ".
std::string ParseToText(const std::string& query) {
    // Only QParseException is caught, so any other exception leaves this function and fails the
    // calling test. A null tree becomes its own message so that it can never match an expected
    // text.
    try {
        QueryParser parser(query);
        std::unique_ptr<QExpression> tree = parser.QParse(0);
        if (!tree) return "error: empty tree";
        return tree->str();
    } catch (const QParseException& e) {
        return std::string("error: ") + e.what();
    }
}

// Bytes outside printable ASCII become \xNN escapes. For example, a tab prints as "\x09" and the
// two UTF-8 bytes of é print as "\xc3\xa9". This keeps failure messages readable on one line.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            // The buffer needs five bytes: the backslash, "x", two hex digits and the terminator.
            // Eight leaves room to spare.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    // The 200-character cut is applied after escaping, so each escaped byte counts as four
    // characters; this keeps the 257-bracket rows from flooding the log.
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

TEST(QueryParserTest, TableOfCases) {
    for (const I2::Test::QueryCase& c : I2::Test::QueryCases()) {
        // Table rows store failure messages without the "error: " prefix that ParseToText adds, so
        // the prefix is put back here before comparing.
        const std::string expected = c.fails ? "error: " + c.expected : c.expected;
        EXPECT_EQ(expected, ParseToText(c.query)) << "query: " << Printable(c.query);
    }
}

TEST(QueryParserTest, ValuesKeepTheirKindAndParts) {
    // Each value kind appears once, joined by AND. Because operators fold from the left, the tree
    // is ((a AND b) AND c) AND d.
    QueryParser parser("a:\"x y\" AND b:{doc, txt,,} AND c:[1 TO 9] AND d:w\\ord");
    std::unique_ptr<QExpression> tree = parser.QParse(0);
    std::vector<const QTermExpression*> terms;
    // Walks down the left spine from the root. Each right child is a term and is inserted at the
    // front, so the terms end up in query order. The walk stops when a left child is itself a
    // term.
    for (const QExpression* node = tree.get(); node;) {
        ASSERT_EQ(QExprType::AND, node->GetType());
        auto* binary = dynamic_cast<const QBinaryExpr*>(node);
        ASSERT_NE(nullptr, binary);
        terms.insert(terms.begin(), dynamic_cast<const QTermExpression*>(binary->GetRight()));
        node = binary->GetLeft();
        if (node->GetType() == QExprType::TERM) {
            terms.insert(terms.begin(), dynamic_cast<const QTermExpression*>(node));
            break;
        }
    }
    ASSERT_EQ(4u, terms.size());

    EXPECT_EQ("a", terms[0]->GetName());
    ASSERT_EQ(QValueType::SIMPLE, terms[0]->GetValue()->GetValueType());
    // The quoted value's text is stored without its quotes.
    EXPECT_EQ("x y", static_cast<const QSimpleValue*>(terms[0]->GetValue())->GetText());

    ASSERT_EQ(QValueType::LIST, terms[1]->GetValue()->GetValueType());
    // List items are not trimmed: " txt" keeps its leading space. The empty item between two
    // commas is kept as "", while the empty item after the final comma is dropped, which leaves
    // three items.
    EXPECT_EQ((std::vector<std::string>{"doc", " txt", ""}),
              static_cast<const QListValue*>(terms[1]->GetValue())->GetItems());

    ASSERT_EQ(QValueType::RANGE, terms[2]->GetValue()->GetValueType());
    auto* range = static_cast<const QRangeValue*>(terms[2]->GetValue());
    EXPECT_EQ("1", range->GetLow());
    EXPECT_EQ("9", range->GetHigh());

    // A bare word keeps its backslash.
    EXPECT_EQ("w\\ord", static_cast<const QSimpleValue*>(terms[3]->GetValue())->GetText());
}

TEST(QueryParserTest, TokensCarryKindTextAndLeaveDelimitersToBeReadNext) {
    // GetToken does not read quoted strings itself, so the characters between the quotes come out
    // as separate tokens. Only all-upper or all-lower spellings are operators, so "And" is a word.
    // Tab and comma are word characters, so "or\t,x" is one word, because only a space ends a
    // word.
    QueryParser parser(" ab\\ c:\"([{}])\" AND and And AND_NOTIN and_notin OR or\t,x");
    const std::vector<std::pair<QPToken, std::string>> expected = {
        {QPToken::WORD, "ab\\ c"},     {QPToken::COLON, ":"},         {QPToken::QUOTE, "\""},
        {QPToken::OPEN_PAREN, "("},    {QPToken::OPEN_BRACKET, "["},  {QPToken::OPEN_BRACE, "{"},
        {QPToken::CLOSE_BRACE, "}"},   {QPToken::CLOSE_BRACKET, "]"}, {QPToken::CLOSE_PAREN, ")"},
        {QPToken::QUOTE, "\""},        {QPToken::AND, "AND"},         {QPToken::AND, "and"},
        {QPToken::WORD, "And"},        {QPToken::AND_NOTIN, "AND_NOTIN"},
        {QPToken::AND_NOTIN, "and_notin"},
        {QPToken::OR, "OR"},           {QPToken::WORD, "or\t,x"},     {QPToken::END, ""},
    };
    for (const auto& [type, text] : expected) {
        QParserToken token = parser.GetToken();
        EXPECT_EQ(type, token.type) << text;
        EXPECT_EQ(text, token.text);
    }

    // A default token has kind NONE and prints with kind number 0. str() prints the kind as a
    // number, as the AND token below shows.
    QParserToken fresh;
    EXPECT_EQ(QPToken::NONE, fresh.type);
    EXPECT_EQ("Token [0]->\n", fresh.str());
    QueryParser op("AND");
    EXPECT_EQ("Token [11]->AND\n", op.GetToken().str());
}

TEST(QueryParserTest, ReadersStopAtTheirClosingCharacter) {
    // The reader starts as if just past an opening "(". It skips the nested pair, the quoted ")"
    // and the escaped "\)", and stops before the matching ")", which it leaves to be read as the
    // next token.
    QueryParser group("a:(b) \")\" \\) ) rest");
    EXPECT_EQ("a:(b) \")\" \\) ", group.GetSubExpr());
    EXPECT_EQ(QPToken::CLOSE_PAREN, group.GetToken().type);  // left on the matching ")"
    EXPECT_EQ("rest", group.GetToken().text);

    QueryParser quoted("a\\(b\\x\"tail");
    // The backslash is dropped before "(" but kept before "x". The closing quote is consumed, so
    // the next token is "tail".
    EXPECT_EQ("a(b\\x", quoted.GetQuotedString());
    EXPECT_EQ("tail", quoted.GetToken().text);

    QueryParser list("a,\\,b,}tail");
    QListValue items;
    // Items are split on unescaped commas, "\," is unescaped, and the closing "}" is consumed.
    list.GetListValues(items);
    EXPECT_EQ((std::vector<std::string>{"a", ",b"}), items.GetItems());
    EXPECT_EQ("tail", list.GetToken().text);
}

TEST(QueryParserTest, ExceptionMessageCarriesThePosition) {
    // " at N" is appended only when a position is given. The largest 32-bit unsigned value is
    // printed in full, with no sign and no truncation.
    EXPECT_STREQ("Unmatched quote at 9", QParseException("Unmatched quote", 9).what());
    EXPECT_STREQ("Invalid Range", QParseException("Invalid Range").what());
    QParseException copy = QParseException("Unmatched bracket", 4294967295u);
    EXPECT_STREQ("Unmatched bracket at 4294967295", copy.what());
}

// An evaluator works on a parsed tree in place through the non-const access:
// what it changes is what the tree then holds.
TEST(QueryExprTest, EvaluatorChangesATreeInPlace) {
    // The root OR holds the name term on the left and the parenthesised AND group on the right.
    // Changing the group's kind and ext's value through the non-const getters must show up in
    // str(), while the name value stays "a*".
    QueryParser parser("name:a* OR (size:[1 TO 9] AND ext:txt)");
    std::unique_ptr<QExpression> tree = parser.QParse(0);
    auto* root = dynamic_cast<QBinaryExpr*>(tree.get());
    ASSERT_NE(nullptr, root);
    auto* name = dynamic_cast<QTermExpression*>(root->GetLeft());
    auto* group = dynamic_cast<QBinaryExpr*>(root->GetRight());
    ASSERT_NE(nullptr, name);
    ASSERT_NE(nullptr, group);
    group->SetType(QExprType::OR);
    auto* ext = dynamic_cast<QTermExpression*>(group->GetRight());
    ASSERT_NE(nullptr, ext);
    ext->SetValue(std::make_unique<QSimpleValue>("doc"));
    auto* value = dynamic_cast<QSimpleValue*>(name->GetValue());
    ASSERT_NE(nullptr, value);
    EXPECT_EQ("a*", value->GetText());
    EXPECT_EQ("(name:a*) OR ((size:1 TO 9) OR (ext:doc))", tree->str());
}

TEST(QueryExprTest, KindTextsAndHandBuiltTrees) {
    const std::vector<std::pair<int32_t, std::string>> kinds = {
        {0, " TERM "}, {1, " UNARY "}, {2, " NOT "}, {3, " IN "},        {4, " NOTIN "},
        {5, " BINARY "}, {6, " AND "}, {7, " OR "}, {8, " ERR_OP "}, {-1, " ERR_OP "}, {42, " ERR_OP "},
    };
    // Kind 8 and every value outside 0..8 print as " ERR_OP ". Every kind text has a space on each
    // side, which is where the spaces around operators in printed trees come from.
    for (const auto& [value, text] : kinds) EXPECT_EQ(text, QExprTypeStr(static_cast<QExprType>(value)));

    // Trees built by hand may lack parts; printing them must still be safe.
    auto unary = std::make_unique<QUnaryExpr>();
    unary->SetType(QExprType::NOT);
    auto term = std::make_unique<QTermExpression>("size");
    term->SetValue(std::make_unique<QRangeValue>("1", "9"));
    unary->SetOperand(std::move(term));
    // A unary expression prints its kind followed directly by its operand, with no parentheses.
    EXPECT_EQ(" NOT size:1 TO 9", unary->str());

    auto binary = std::make_unique<QBinaryExpr>();
    EXPECT_EQ(QExprType::BINARY, binary->GetType());
    binary->SetLeft(std::move(unary));
    binary->SetRight(std::make_unique<QTermExpression>("bare"));
    // A term without a value prints only its name and the colon.
    EXPECT_EQ("( NOT size:1 TO 9) BINARY (bare:)", binary->str());
    // Missing children print as empty parentheses in a binary expression and as nothing in a unary
    // one. The default kinds are BINARY and UNARY.
    EXPECT_EQ("() BINARY () UNARY ", QBinaryExpr().str() + QUnaryExpr().str());

    // A base value and an empty list both print as nothing, which is why "ext:{}" prints as
    // "ext:".
    EXPECT_EQ("", QValue(QValueType::SIMPLE).str());
    EXPECT_EQ("", QListValue().str());
}

// Builds random queries together with the text form their tree must have:
// a strict left fold over operands, each a term or a parenthesised group.
class QueryGenerator {
public:
    // Seeding from the loop index makes each seed produce the same query on every run, so a
    // failing seed can be replayed.
    explicit QueryGenerator(uint32_t seed) : m_rng(seed) {}

    std::pair<std::string, std::string> Query() {
        auto [text, model] = Expression(0);
        // Leading blanks and an optional trailing separator check that surrounding whitespace does
        // not change the tree.
        return {Blanks() + text + (Pick(2) ? Separator() : ""), model};
    }

private:
    // Returns a value from 0 to n-1 inclusive.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    template <size_t N>
    const char* OneOf(const char* const (&choices)[N]) {
        return choices[Pick(static_cast<int>(N))];
    }

    std::string Blanks() {
        static const char* const blanks[] = {"", "", " ", "  ", "\t", "\n", " \r\n\t"};
        return OneOf(blanks);
    }
    // Between operands and operators. It starts with a space because a tab
    // or line feed right after a word would belong to the word.
    std::string Separator() { return " " + Blanks(); }

    std::pair<std::string, std::string> Expression(int depth) {
        static const char* const operators[] = {"AND", "OR", "AND_NOTIN", "and", "or", "and_notin"};
        auto [text, model] = Operand(depth);
        // Adds zero to three operators. Each one wraps the model so far as its left operand,
        // mirroring the parser's left fold. For example, a:x followed by "OR b:y" gives the model
        // "(a:x) OR (b:y)".
        for (int n = Pick(4); n > 0; --n) {
            std::string op = OneOf(operators);
            text += Separator();
            // One time in eight, an extra operator is written before op. The parser keeps only the
            // last pending operator, so the model uses op alone.
            if (Pick(8) == 0) text += std::string(OneOf(operators)) + Separator();  // replaced by `op`
            text += op + Separator();
            auto [operandText, operandModel] = Operand(depth);
            text += operandText;
            model = "(" + model + ")" + QExprTypeStr(OperatorKind(op)) + "(" + operandModel + ")";
        }
        return {text, model};
    }

    static QExprType OperatorKind(const std::string& op) {
        if (op == "AND" || op == "and") return QExprType::AND;
        if (op == "OR" || op == "or") return QExprType::OR;
        // The remaining spellings are the AND_NOTIN ones, which print as NOTIN.
        return QExprType::NOTIN;
    }

    std::pair<std::string, std::string> Operand(int depth) {
        // Groups nest at most four levels below the top. A group's model is its inner model with
        // no extra parentheses, because the printed tree shows no trace of the grouping.
        if (depth < 4 && Pick(4) == 0) {
            auto [text, model] = Expression(depth + 1);
            return {"(" + Blanks() + text + (Pick(2) ? " " : "") + ")", model};
        }
        std::string text;
        // A word with no colon after it is replaced by the next word, so this extra word never
        // appears in the model.
        if (Pick(8) == 0) text += Word() + Separator();  // a word that the name replaces
        std::string name = Word();
        // A space is allowed between the colon and the value.
        text += name + ":" + (Pick(4) == 0 ? " " : "");
        auto [valueText, valueModel] = Value();
        return {text + valueText, name + ":" + valueModel};
    }

    std::pair<std::string, std::string> Value() {
        switch (Pick(4)) {
            case 0: {
                std::string word = Word();
                return {word, word};
            }
            case 1: return Quoted();
            case 2: return List();
            default: {
                std::string low = Word();
                std::string high = Word();
                // Range bounds are single words, since a tab inside a word stays part of that
                // word. The model shows the bounds around " TO " with the brackets and surrounding
                // blanks dropped.
                return {"[" + Blanks() + low + " TO " + high + (Pick(2) ? " " : "") + "]", low + " TO " + high};
            }
        }
    }

    // A bare word: its backslashes stay in its text. Escaped backslashes are
    // left out because a ")" right after one does not close a group.
    std::string Word() {
        // Each piece is a plain character, a two-byte UTF-8 letter, or a backslash and one
        // character. An escaped ":" keeps the colon inside the word instead of ending the name
        // there.
        static const char* const pieces[] = {"a", "b", "x", "Z", "0", "7", "*", "?", ".", "-", "_",
                                             ",", "'", "\xC3\xA9", "\\ ", "\\(", "\\)", "\\:", "\\\"",
                                             "\\{", "\\}", "\\[", "\\]"};
        std::string word;
        for (int n = 1 + Pick(5); n > 0; --n) {
            // A tab between pieces stays part of the word, because only a space ends a word.
            if (!word.empty() && Pick(10) == 0) word += '\t';
            word += OneOf(pieces);
        }
        return word;
    }

    // Pairs of (written, read) pieces.
    struct Piece {
        const char* written;
        const char* read;
    };

    std::pair<std::string, std::string> Quoted() {
        static const Piece pieces[] = {
            {"a", "a"},     {" ", " "},     {":", ":"},       {"(", "("},       {")", ")"},       {"[", "["},
            {"]", "]"},     {"{", "{"},     {",", ","},       {"AND", "AND"},   {"\\(", "("},     {"\\)", ")"},
            {"\\,", ","},   {"\\}", "}"},   {"\\\"", "\\\""}, {"\\n", "\\n"},   {"\\\\", "\\\\"}, {"\t", "\t"},
        };
        std::string text = "\"";
        std::string model;
        // The read column drops the backslash only before "(", ")", "," and "}". The backslash is
        // kept before a quote, "n" and another backslash, and an escaped quote does not end the
        // string.
        for (int n = Pick(6); n > 0; --n) {
            const Piece& piece = pieces[Pick(sizeof pieces / sizeof pieces[0])];
            text += piece.written;
            model += piece.read;
        }
        return {text + "\"", model};
    }

    // Parentheses and double quotes are escaped: unescaped they would upset
    // the search for the end of an enclosing group.
    std::pair<std::string, std::string> List() {
        static const Piece pieces[] = {
            {"a", "a"},     {"doc", "doc"}, {" ", " "},   {":", ":"},       {"[", "["},   {"{", "{"},
            {"\\(", "("},   {"\\)", ")"},   {"\\,", ","}, {"\\}", "}"},     {"\\{", "{"}, {"\\\"", "\\\""},
            {"\\x", "\\x"}, {"\\\\", "\\\\"},
        };
        std::vector<std::string> items;
        std::string text = "{";
        // Zero to four items. Zero items gives "{}" and an empty model.
        const int count = Pick(5);
        for (int i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            std::string item;
            for (int n = Pick(4); n > 0; --n) {
                const Piece& piece = pieces[Pick(sizeof pieces / sizeof pieces[0])];
                text += piece.written;
                item += piece.read;
            }
            items.push_back(item);
        }
        text += "}";
        // Earlier empty items are kept and print as an empty slot between spaces. For example,
        // items "" and "a" give "(  a ) ".
        if (!items.empty() && items.back().empty()) items.pop_back();  // a last empty item is not kept
        std::string model;
        if (!items.empty()) {
            model = "( ";
            for (const std::string& item : items) model += item + " ";
            model += ") ";
        }
        return {text, model};
    }

    std::mt19937 m_rng;
};

TEST(QueryParserTest, GeneratedQueriesPrintAsTheirModel) {
    // ASSERT_EQ stops at the first mismatch and reports its seed and query.
    for (uint32_t seed = 1; seed <= 5000; ++seed) {
        QueryGenerator generator(seed);
        auto [query, model] = generator.Query();
        ASSERT_EQ(model, ParseToText(query)) << "seed " << seed << ", query: " << Printable(query);
    }
}

// Runs `body` on a thread whose stack is only 256 KiB.
void RunOnSmallStack(const std::function<void()>& body) {
    // call lives on the caller's stack and is handed to the new thread. It stays valid because the
    // caller joins the thread before returning.
    struct Call {
        const std::function<void()>* body;
        std::exception_ptr error;
    } call{&body, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    // 256 * 1024 bytes is 256 KiB. The reduced stack makes any stack use that grows with depth
    // show up at the depths these tests build.
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 256 * 1024));
    pthread_t thread;
    // A lambda with no captures converts to the plain function pointer that pthread_create needs.
    // An exception thrown by body is stored in call and rethrown on the test thread after the
    // join.
    auto entry = [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
            (*c->body)();
        } catch (...) {
            c->error = std::current_exception();
        }
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, entry, &call));
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    pthread_attr_destroy(&attr);
    if (call.error) std::rethrow_exception(call.error);
}

TEST(QueryParserDepthTest, LongChainParsesPrintsAndDiesOnASmallStack) {
    // 100000 terms joined by OR form a left spine of 99999 binary nodes. That is why the expected
    // text opens with 99999 parentheses: each fold wraps everything before it.
    const int terms = 100000;
    std::string query = "a:0";
    std::string expected(terms - 1, '(');
    expected += "a:0";
    for (int i = 1; i < terms; ++i) {
        query += " OR a:" + std::to_string(i);
        expected += ") OR (a:" + std::to_string(i) + ")";
    }
    std::string text;
    RunOnSmallStack([&] {
        QueryParser parser(query);
        std::unique_ptr<QExpression> tree = parser.QParse(0);
        // The tree is parsed, printed and then destroyed when it leaves the lambda, all on the
        // small stack.
        text = tree->str();
    });
    // EXPECT_TRUE reports only the size, because both texts are over a megabyte.
    EXPECT_TRUE(text == expected) << "text of " << text.size() << " bytes differs";
}

TEST(QueryParserDepthTest, DeepestNestingParsesOnASmallStack) {
    // Each level holds a term and the next group: the tree is as deep as the nesting.
    const int levels = QueryParser::MAX_NESTING_DEPTH;
    std::string query;
    std::string expected;
    for (int i = 0; i < levels; ++i) {
        // Each level writes a term and then opens the next group inside the current one, so the
        // tree is as deep as the nesting.
        query += "x:" + std::to_string(i) + " AND (";
        expected += "(x:" + std::to_string(i) + ") AND (";
    }
    query += "x:" + std::to_string(levels) + std::string(levels, ')');
    expected += "x:" + std::to_string(levels) + std::string(levels, ')');

    // One more enclosing "(" goes past the limit. The reported position is counted within the
    // group being read, not from the start of the query.
    const std::string tooDeep = "(" + query + ")";
    // A term with no value nested 256 levels deep must report its value error unchanged from the
    // innermost group.
    const std::string deepError = std::string(levels, '(') + "a:" + std::string(levels, ')');
    std::string text, tooDeepText, deepErrorText;
    RunOnSmallStack([&] {
        text = ParseToText(query);
        tooDeepText = ParseToText(tooDeep);
        deepErrorText = ParseToText(deepError);
    });
    EXPECT_EQ(expected, text);
    EXPECT_EQ("error: Query nested too deeply at 11", tooDeepText);
    EXPECT_EQ("error: Invalid value specified for term [ a ]", deepErrorText);
}

TEST(QueryParserDepthTest, DeepHandBuiltTreesPrintAndDieOnASmallStack) {
    // Shapes the parser does not build: a right spine and a unary chain.
    const int depth = 100000;
    std::unique_ptr<QExpression> right = std::make_unique<QTermExpression>("t");
    std::string expectedRight;
    for (int i = 0; i < depth; ++i) {
        auto node = std::make_unique<QBinaryExpr>();
        node->SetType(QExprType::OR);
        auto term = std::make_unique<QTermExpression>("t");
        term->SetValue(std::make_unique<QSimpleValue>("v"));
        node->SetLeft(std::move(term));
        // Each new node takes the previous tree as its right child. The first term "t", which has
        // no value, ends up deepest and prints as "t:".
        node->SetRight(std::move(right));
        right = std::move(node);
        expectedRight += "(t:v) OR (";
    }
    expectedRight += "t:" + std::string(depth, ')');

    std::unique_ptr<QExpression> unary = std::make_unique<QTermExpression>("u");
    for (int i = 0; i < depth; ++i) {
        auto node = std::make_unique<QUnaryExpr>();
        node->SetType(QExprType::NOT);
        node->SetOperand(std::move(unary));
        unary = std::move(node);
    }

    std::string rightText, unaryText;
    RunOnSmallStack([&] {
        rightText = right->str();
        unaryText = unary->str();
        // Resetting inside the lambda makes destroying both 100000-deep chains happen on the small
        // stack as well.
        right.reset();
        unary.reset();
    });
    EXPECT_TRUE(rightText == expectedRight);
    // Each NOT adds " NOT " (5 characters) and the bare term adds "u:" (2 characters), giving
    // 100000 * 5 + 2 characters.
    EXPECT_EQ(depth * 5 + 2u, unaryText.size());
    EXPECT_EQ(" NOT  NOT ", unaryText.substr(0, 10));
}

}  // namespace
}  // namespace I2
