// The demo product of the updater's demo: a program that says which version
// it is. Given a file path, it also writes its version into that file, so that
// whoever started the update can tell which version the updater relaunched.

#include <fstream>
#include <iostream>
#include <string>

#ifndef NORVALE_DEMO_VERSION
#error "NORVALE_DEMO_VERSION must name the version this build stands for"
#endif

namespace
{

// The updater relaunches a product with every argument in its quoted form
// (wrapped in double quotes), as products written for it expect; take one
// pair of quotes off, and accept a plain path too.
std::string Unquoted(std::string text)
{
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string version = NORVALE_DEMO_VERSION;
    std::cout << "Norvale Demo " << version << " is running." << std::endl;
    if (argc < 2)
        return 0;

    const std::string resultFile = Unquoted(argv[1]);
    std::ofstream out(resultFile, std::ios::out | std::ios::trunc);
    out << version << "\n";
    out.close();
    if (!out)
    {
        std::cerr << "norvale-demo: cannot write \"" << resultFile << "\"" << std::endl;
        return 1;
    }
    std::cout << "Norvale Demo " << version << " wrote its version to " << resultFile << std::endl;
    return 0;
}
