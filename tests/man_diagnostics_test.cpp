// SPDX-License-Identifier: Apache-2.0
// Every line the server prints for an operator (console, standard error,
// diagnostic log) is listed in the DIAGNOSTICS section of tracker_server(8).
// The texts are read from the server's sources: each string literal that
// reads like a message is cut at its printf conversions, and each piece must
// stand in that section, so a line added without its entry fails here.
#include "files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Literals that are no operator's line: file formats, parser tokens and the
// help text (which the OPTIONS section covers).
bool is_exempt(const std::string &literal)
{
    static const char *const exempt_prefixes[] = {
        "20%02u-",      // location and event lines: the FILES section
        "PROXY ",       // the version 1 header's first word
        "  ",           // --help's option lines
        "Serves GPS",   // --help's text
        "stores their",
        "Settings come",
    };
    static const char *const exempt_whole[] = {
        "offset %",         // the offset file's own format
        "tracker removed",  // an event line's kind: the FILES section
    };
    for (const char *p : exempt_whole)
        if (literal == p)
            return true;
    for (const char *p : exempt_prefixes)
        if (starts_with(literal, p))
            return true;
    // --help's list of settings: "TRACKER_BACKLOG, TRACKER_RESOLVE_NAMES, ..."
    size_t space = literal.find(' ');
    return starts_with(literal, "TRACKER_") && space != std::string::npos && literal[space - 1] == ',';
}

// Runs of white space become one space, and none is left at either end.
std::string fold_space(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        bool space = ch == ' ' || ch == '\t' || ch == '\n';
        if (space && (out.empty() || out.back() == ' '))
            continue;
        out += space ? ' ' : ch;
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool has_word(const std::string &text)
{
    for (size_t i = 0; i + 1 < text.size(); i++)
        if (isalpha(static_cast<unsigned char>(text[i])) && isalpha(static_cast<unsigned char>(text[i + 1])))
            return true;
    return false;
}

// The length of the printf conversion at text[at] (a '%'), 0 when it is none.
size_t conversion_length(const std::string &text, size_t at)
{
    size_t i = at + 1;
    if (i == text.size())
        return 1;  // a literal cut by a PRIu64-style macro
    while (i < text.size() && strchr("-+ #0", text[i]))
        i++;
    while (i < text.size() && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '*'))
        i++;
    if (i < text.size() && text[i] == '.') {
        i++;
        while (i < text.size() && (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '*'))
            i++;
    }
    while (i < text.size() && strchr("hlzjt", text[i]))
        i++;
    if (i < text.size() && strchr("diouxXfeEgGcsp%", text[i]))
        return i + 1 - at;
    return 0;
}

// The literal's text pieces between printf conversions, white space folded.
std::vector<std::string> pieces(const std::string &literal)
{
    std::string text;
    for (size_t i = 0; i < literal.size(); i++) {
        if (literal[i] == '\\' && i + 1 < literal.size()) {
            char next = literal[++i];
            text += next == 'n' ? ' ' : next == 't' ? ' ' : next;
        } else {
            text += literal[i];
        }
    }
    std::vector<std::string> out;
    std::string piece;
    for (size_t i = 0; i < text.size(); i++) {
        size_t n = text[i] == '%' ? conversion_length(text, i) : 0;
        if (n == 0) {
            piece += text[i];
            continue;
        }
        out.push_back(piece);
        piece.clear();
        i += n - 1;
    }
    out.push_back(piece);
    std::vector<std::string> kept;
    for (const std::string &p : out) {
        std::string folded = fold_space(p);
        if (has_word(folded))
            kept.push_back(folded);
    }
    return kept;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The DIAGNOSTICS section as plain text: roff's escapes and requests taken
// out, lines joined, white space folded.
std::string diagnostics_text(const std::string &page)
{
    size_t start = page.find("\n.SH DIAGNOSTICS\n");
    if (start == std::string::npos)
        return "";
    size_t end = page.find("\n.SH ", start + 1);
    std::string roff = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    static const char *const font_requests[] = {".B ", ".I ", ".BI ", ".IB ", ".BR ", ".RB ", ".IR ", ".RI "};
    std::string text;
    size_t pos = 0;
    while (pos < roff.size()) {
        size_t eol = roff.find('\n', pos);
        if (eol == std::string::npos)
            eol = roff.size();
        std::string line = roff.substr(pos, eol - pos);
        pos = eol + 1;
        // A request's arguments are text for the font requests, nothing for the others.
        if (!line.empty() && line[0] == '.') {
            bool font = false;
            for (const char *r : font_requests)
                if (starts_with(line, r)) {
                    line.erase(0, strlen(r));
                    replace_all(line, "\" \"", "");
                    replace_all(line, "\"", "");
                    font = true;
                    break;
                }
            if (!font)
                continue;
        }
        text += line + " ";
    }
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            plain += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == 'f') {  // a font change: \fB, \f(CW, \f[BI]
            i += 2;
            if (i < text.size() && text[i] == '(')
                i += 2;
            else if (i < text.size() && text[i] == '[')
                i = text.find(']', i);
        } else if (next == '(' && text.compare(i, 4, "\\(aq") == 0) {
            plain += '\'';
            i += 3;
        } else if (next == '(' && text.compare(i, 4, "\\(dq") == 0) {
            plain += '"';
            i += 3;
        } else if (next == '-' || next == ' ') {
            plain += next;
            i++;
        } else if (next == 'e') {
            plain += '\\';
            i++;
        } else if (next == '&' || next == 'c') {
            i++;
        } else {
            plain += text[i];
        }
    }
    return fold_space(plain);
}

std::vector<std::string> server_sources()
{
    std::vector<std::string> files;
    DIR *d = opendir(SERVER_SOURCE_DIR);
    if (d == nullptr)
        return files;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && (name.substr(name.size() - 4) == ".cpp" || name.substr(name.size() - 2) == ".h"))
            files.push_back(std::string(SERVER_SOURCE_DIR) + "/" + name);
    }
    closedir(d);
    return files;
}

TEST(ServerManPage, DiagnosticsListEveryLineTheServerPrints)
{
    std::string section = diagnostics_text(tracker::read_file(SERVER_MAN_PAGE));
    ASSERT_NE(section, "") << "no DIAGNOSTICS section in " << SERVER_MAN_PAGE;
    std::vector<std::string> sources = server_sources();
    ASSERT_FALSE(sources.empty());
    size_t checked = 0;
    for (const std::string &path : sources) {
        std::string code = tracker::read_file(path);
        // Comments say nothing to an operator.
        for (size_t at = code.find("//"); at != std::string::npos; at = code.find("//", at)) {
            size_t stop = code.find('\n', at);
            code.erase(at, stop == std::string::npos ? std::string::npos : stop - at);
        }
        // Build-time checks print nothing at run time; their lines stay, blank.
        for (size_t at = code.find("static_assert("); at != std::string::npos; at = code.find("static_assert(", at)) {
            size_t stop = code.find(';', at);
            for (size_t i = at; i < stop && i < code.size(); i++)
                if (code[i] != '\n')
                    code[i] = ' ';
        }
        size_t pos = 0, line_no = 0;
        while (pos < code.size()) {
            size_t eol = code.find('\n', pos);
            if (eol == std::string::npos)
                eol = code.size();
            std::string line = code.substr(pos, eol - pos);
            pos = eol + 1;
            line_no++;
            if (line.rfind("#include", 0) == 0)
                continue;
            for (size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open)) {
                size_t close = open + 1;
                while (close < line.size() && line[close] != '"')
                    close += line[close] == '\\' ? 2 : 1;
                if (close >= line.size())
                    break;
                std::string s = line.substr(open + 1, close - open - 1);
                open = close + 1;
                // Messages: words with a space between them, or a line end.
                if (!has_word(s) ||
                    (s.find(' ') == std::string::npos && s.find("\\n") == std::string::npos) ||
                    is_exempt(s))
                    continue;
                for (const std::string &p : pieces(s)) {
                    checked++;
                    EXPECT_NE(section.find(p), std::string::npos)
                        << path << ":" << line_no << ": \"" << p << "\" (of \"" << s
                        << "\") is not in tracker_server(8)'s DIAGNOSTICS";
                }
            }
        }
    }
    EXPECT_GT(checked, 50u);
}

} // namespace
