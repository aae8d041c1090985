// Every line the server prints for an operator (console, standard error,
// diagnostic log) is listed in the DIAGNOSTICS section of tracker_server(8).
// The texts are read from the server's sources: each string literal that
// reads like a message is cut at its printf conversions, and each piece must
// stand in that section, so a line added without its entry fails here.
#include "files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <string>
#include <vector>

namespace {

// Literals that are no operator's line: file formats, parser tokens, the
// help text (which the OPTIONS section covers) and build-time checks.
bool is_exempt(const std::string &literal)
{
    static const std::vector<std::regex> exempt = {
        std::regex("^20%02u-"),              // location and event lines: the FILES section
        std::regex("^offset %$"),            // the offset file's own format
        std::regex("^PROXY $"),              // the version 1 header's first word
        std::regex("^tracker removed$"),     // an event line's kind: the FILES section
        std::regex("^  "),                   // --help's option lines
        std::regex("^(Serves GPS|stores their|Settings come|TRACKER_[A-Z_]+,|TRACKER_PROXY_FROM, TRACKER)"),
    };
    for (const std::regex &re : exempt)
        if (std::regex_search(literal, re))
            return true;
    return false;
}

// The literal's text pieces between printf conversions, whitespace folded.
std::vector<std::string> pieces(const std::string &literal)
{
    std::string text = std::regex_replace(literal, std::regex(R"(\\n)"), " ");
    text = std::regex_replace(text, std::regex(R"(\\")"), "\"");
    text = std::regex_replace(text, std::regex(R"(\\\\)"), "\\");
    static const std::regex conversion(R"(%[-+ #0]*[0-9*]*(\.[0-9*]+)?(hh|h|ll|l|z|j|t)?[diouxXfeEgGcsp%]|%$)");
    std::vector<std::string> out;
    std::sregex_token_iterator it(text.begin(), text.end(), conversion, -1), end;
    for (; it != end; ++it) {
        std::string p = std::regex_replace(it->str(), std::regex(R"(\s+)"), " ");
        p = std::regex_replace(p, std::regex(R"(^ | $)"), "");
        if (std::regex_search(p, std::regex("[A-Za-z]{2}")))
            out.push_back(p);
    }
    return out;
}

// The DIAGNOSTICS section as plain text: roff's escapes and requests taken
// out, lines joined, whitespace folded.
std::string diagnostics_text(const std::string &page)
{
    size_t start = page.find("\n.SH DIAGNOSTICS\n");
    if (start == std::string::npos)
        return "";
    size_t end = page.find("\n.SH ", start + 1);
    std::string roff = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string text;
    size_t pos = 0;
    while (pos < roff.size()) {
        size_t eol = roff.find('\n', pos);
        if (eol == std::string::npos)
            eol = roff.size();
        std::string line = roff.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.rfind(".\\\"", 0) == 0)
            continue;
        // A request's arguments are text for the font requests, nothing for the others.
        std::smatch m;
        if (std::regex_match(line, m, std::regex(R"(\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*))"))) {
            line = m[2];
            line = std::regex_replace(line, std::regex("\" \""), "");
            line = std::regex_replace(line, std::regex("\""), "");
        } else if (!line.empty() && line[0] == '.') {
            continue;
        }
        text += line + " ";
    }
    text = std::regex_replace(text, std::regex(R"(\\f(\[[A-Z]*\]|\([A-Z]{2}|[A-Z]))"), "");
    text = std::regex_replace(text, std::regex(R"(\\\(aq)"), "'");
    text = std::regex_replace(text, std::regex(R"(\\\(dq)"), "\"");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\&)"), "");
    text = std::regex_replace(text, std::regex(R"(\\e)"), "\\");
    text = std::regex_replace(text, std::regex(R"(\\ )"), " ");
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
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
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    size_t checked = 0;
    for (const std::string &path : sources) {
        std::string code = tracker::read_file(path);
        code = std::regex_replace(code, std::regex(R"(//[^\n]*)"), "");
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
            for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
                std::string s = (*it)[1];
                // Messages: words with a space between them, or a line end.
                if (!std::regex_search(s, std::regex("[A-Za-z]{2}")) ||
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
