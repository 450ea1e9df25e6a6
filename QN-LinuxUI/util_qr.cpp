// QR code symbols as SVG documents, for the authenticator enrolment page.
#include <limits>
#include <stdexcept>
#include <string>

#include <qrcodegen.hpp>

#include "QN-LinuxUI/util.h"

namespace Util {

std::string qrCode2SvgString(const qrcodegen::QrCode &qr, int border)
{
    if (border < 0)
        throw std::domain_error("Border must be non-negative");
    if (border > std::numeric_limits<int>::max() / 2 || border * 2 > std::numeric_limits<int>::max() - qr.getSize())
        throw std::overflow_error("Border too large");
    const std::string n = std::to_string(qr.getSize() + border * 2);
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 " + n + " " + n +
           "\" stroke=\"none\">\n";
    out += "\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n";
    out += "\t<path d=\"";
    for (int y = 0; y < qr.getSize(); y++) {
        for (int x = 0; x < qr.getSize(); x++) {
            if (!qr.getModule(x, y))
                continue;
            if (x != 0 || y != 0)
                out += " ";
            out += "M" + std::to_string(x + border) + "," + std::to_string(y + border) + "h1v1h-1z";
        }
    }
    out += "\" fill=\"#000000\"/>\n";
    out += "</svg>\n";
    return out;
}

} // namespace Util
