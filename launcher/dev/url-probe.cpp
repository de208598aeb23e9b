// url-probe: parses one URL per line of standard input and prints, per line, "failure"
// or "ok" followed by the scheme, username, password, host and port, separated by tabs
// (an empty field when there is none).
#include <iostream>
#include <string>

#include "base/url.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto url = talmor::url::parse(line);
        if (!url) {
            std::cout << "failure\n";
            continue;
        }
        std::cout << "ok\t" << url->scheme << '\t' << url->username << '\t' << url->password << '\t'
                  << url->host.value_or("") << '\t' << (url->port ? std::to_string(*url->port) : "")
                  << '\n';
    }
    return 0;
}
