// A relay and a phone for tests that drive the real window: the TLS test relay on 127.0.0.1 and
// the test phone on its own relay connection. Prints "relay <url> <CA file>" once the relay
// listens (the program must trust that CA, through SSL_CERT_FILE), then answers one line per
// command read from standard input:
//   pair <link> <name>  the phone reads relay, key and code from the pairing link and pairs:
//                       "paired <desktop's name>" or "failed <why>"
//   next                the desktop's next message to the phone: "message <JSON>" or "none"
// Ends at the end of its input.
#include <sodium.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/phone_relay.hpp"
#include "tests/support/test_certs.hpp"
#include "tests/support/test_phone.hpp"
#include "tests/support/test_relay.hpp"

namespace {

using qf::test::PhoneRelay;
using qf::test::TestPhone;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

struct Paired {
    TestPhone::Key desktop{};
    std::unique_ptr<PhoneRelay> relay;
};

std::string pair(const TestPhone& phone, Paired& out, const std::string& link, const std::string& name) {
    auto url = boost::urls::parse_uri(link);
    if (!url) return "failed not a link: " + link;
    std::string relay, key, code;
    for (auto p : url->params()) {
        if (p.key == "relay") relay = p.value;
        if (p.key == "key") key = p.value;
        if (p.key == "code") code = p.value;
    }
    std::size_t len = 0;
    if (sodium_hex2bin(out.desktop.data(), out.desktop.size(), key.data(), key.size(), nullptr, &len, nullptr) != 0 ||
        len != out.desktop.size()) {
        return "failed no key in the link";
    }
    try {
        out.relay = std::make_unique<PhoneRelay>(relay, phone);
    } catch (const std::exception& e) {
        return std::string("failed ") + e.what();
    }
    const nlohmann::ordered_json body{{"t", "pair"}, {"code", code}, {"name", name}};
    out.relay->send(out.desktop, nlohmann::ordered_json{{"ts", now_ms()}, {"body", body}}.dump());
    const auto answer = out.relay->next(out.desktop, std::chrono::seconds(60));
    if (!answer) return "failed no answer";
    const auto j = nlohmann::json::parse(*answer, nullptr, false);
    if (!j.is_object() || !j.contains("body") || j["body"].value("t", "") != "paired") return "failed " + *answer;
    return "paired " + j["body"].value("name", "");
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    const auto& certs = qf::test::test_certs();
    qf::test::TestRelay relay;
    std::cout << "relay " << relay.url() << " " << certs.ca_file << std::endl;
    TestPhone phone(0x31);
    Paired paired;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "pair") {
            std::string link, name;
            words >> link >> name;
            std::cout << pair(phone, paired, link, name) << std::endl;
        } else if (command == "next") {
            const auto message = paired.relay ? paired.relay->next(paired.desktop, std::chrono::seconds(60)) : std::nullopt;
            std::cout << (message ? "message " + *message : std::string("none")) << std::endl;
        } else {
            std::cout << "failed unknown command " << command << std::endl;
        }
    }
    return 0;
}
