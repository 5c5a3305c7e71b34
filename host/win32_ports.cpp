// --ports on Windows: the COM ports that the system lists, with the names
// the Device Manager shows, found without opening any.
//
// Two lists: SetupAPI's devices of the Ports class (each with its friendly
// name, "USB Serial Port (COM5)", and its PortName in the device's key),
// and HARDWARE\DEVICEMAP\SERIALCOMM, where every serial driver enters the
// port it made.  A port in the second only (a virtual port driver's, and
// every port of Wine's own list, HKLM\Software\Wine\Ports) is listed by
// its name alone.  A port that is only a link in Wine's dosdevices folder
// is in neither, nor among the DOS device names that QueryDosDevice knows:
// it is not listed.
#include <windows.h>
// After windows.h, whose types it uses.
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.hpp"
#include "port_list.hpp"

namespace bklink {

namespace {

// The Ports (COM and LPT) device class, as devguid.h names it
// GUID_DEVCLASS_PORTS.
constexpr GUID PORTS_CLASS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string utf8_of(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) {
        return "";
    }
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

struct ComPort {
    std::string name;           // "COM5"
    std::string friendly_name;  // "USB Serial Port (COM5)", or ""
};

// COM5 before COM12; anything else after, by name.
bool before(const ComPort& a, const ComPort& b) {
    const auto number = [](const std::string& name) {
        return name.compare(0, 3, "COM") == 0 ? std::strtol(name.c_str() + 3, nullptr, 10) : 0;
    };
    const long na = number(a.name);
    const long nb = number(b.name);
    return na != nb ? (na != 0 && (nb == 0 || na < nb)) : a.name < b.name;
}

// A REG_SZ value of an open key, or "".
std::string string_value(HKEY key, const wchar_t* name) {
    wchar_t text[256] = {};
    DWORD type = 0;
    DWORD size = sizeof text - sizeof(wchar_t);
    if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return "";
    }
    return utf8_of(text);
}

std::vector<ComPort> setupapi_ports() {
    std::vector<ComPort> ports;
    HDEVINFO set = ::SetupDiGetClassDevsW(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        ComPort port;
        port.name = string_value(key, L"PortName");
        ::RegCloseKey(key);
        if (port.name.compare(0, 3, "COM") != 0) {
            continue;  // a printer port (LPT1) of the same class
        }
        wchar_t text[256] = {};
        if (::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                reinterpret_cast<BYTE*>(text),
                                                sizeof text - sizeof(wchar_t), nullptr) != FALSE) {
            port.friendly_name = utf8_of(text);
        }
        ports.push_back(port);
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return ports;
}

std::vector<std::string> serialcomm_ports() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t value_name[256] = {};
        DWORD name_size = sizeof value_name / sizeof value_name[0];
        wchar_t data[64] = {};
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = ::RegEnumValueW(key, i, value_name, &name_size, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &data_size);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (result == ERROR_SUCCESS && type == REG_SZ) {
            names.push_back(utf8_of(data));
        }
    }
    ::RegCloseKey(key);
    return names;
}

}  // namespace

void Host::list_ports(Console& out) {
    std::vector<ComPort> ports = setupapi_ports();
    for (const std::string& name : serialcomm_ports()) {
        if (std::none_of(ports.begin(), ports.end(),
                         [&](const ComPort& p) { return p.name == name; })) {
            ports.push_back({name, ""});
        }
    }
    std::sort(ports.begin(), ports.end(), before);
    for (const ComPort& port : ports) {
        const std::string setting = "set BKLINK_COM1=" + port.name;
        print_listed_port(out, {port.name, port.friendly_name, setting, PortObstacle::none, "", 0});
    }
    if (ports.empty()) {
        out.print(
            "No COM port was found.  The usual reasons:\n"
            "- a USB adapter whose driver is missing: the Device Manager shows it under\n"
            "  \"Other devices\" with a warning sign; install its maker's driver (FTDI,\n"
            "  CH340, CP210x, PL2303)\n"
            "- a virtual machine that the port was not passed through to\n");
    }
}

}  // namespace bklink
