// SPDX-License-Identifier: Apache-2.0
// The setup commands a tracker gets after its login, as expected on the wire.
#include "setup_commands.h"

namespace tracker {

std::vector<std::string> setup_texts(const std::optional<std::string> &host, int port)
{
    std::vector<std::string> texts = {"MUTESW,ON#", "TASK,ON#", "MODE,1,40#", "GPSMODE,2#", "SPEED,1,100#",
                                      "POWERALM,OFF#"};
    if (host)
        texts.push_back("SERVER,1," + *host + "," + std::to_string(port) + ",0#");
    texts.push_back("GMT,W,1,0#");
    texts.push_back("SENALM,ON#");
    return texts;
}

Bytes server_commands(const std::vector<std::string> &texts)
{
    Bytes out;
    for (const std::string &t : texts)
        out += server_command(t);
    return out;
}

Bytes login_answer_with_setup()
{
    return short_packet(0x01, "", 1) + server_commands(setup_texts(std::nullopt, 0));
}

} // namespace tracker
