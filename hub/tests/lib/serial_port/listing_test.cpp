// The port listing over fixture sysfs trees in temporary directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "serial_port/listing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace serial_port;

// A sysfs and /dev under a temporary directory. A tty is a directory under
// sys/class/tty whose "device" links to its device's directory; a device's
// "subsystem" links to a bus under sys/bus.
class SysfsTree {
public:
    SysfsTree() {
        std::string tmpl = (fs::temp_directory_path() / "korva-sysfs-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        fs::create_directories(root / "sys/class/tty");
        fs::create_directories(root / "dev");
    }
    ~SysfsTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    ListOptions options() const { return {(root / "sys").string(), (root / "dev").string()}; }

    void file(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    // A USB device directory with its descriptors' attributes (each written
    // as sysfs does, with a newline).
    void usb_device(const fs::path& dir, const std::string& vid, const std::string& pid, const std::string& bus,
                    const std::optional<std::string>& product, const std::optional<std::string>& manufacturer = {},
                    const std::optional<std::string>& serial = {}) {
        file(dir / "idVendor", vid + "\n");
        file(dir / "idProduct", pid + "\n");
        file(dir / "busnum", bus + "\n");
        if (product) file(dir / "product", *product + "\n");
        if (manufacturer) file(dir / "manufacturer", *manufacturer + "\n");
        if (serial) file(dir / "serial", *serial + "\n");
    }
    void tty(const std::string& name, const fs::path& device, const std::string& subsystem = "") {
        fs::create_directories(root / device);
        const fs::path dir = root / "sys/class/tty" / name;
        fs::create_directories(dir);
        fs::create_directory_symlink(root / device, dir / "device");
        if (!subsystem.empty()) {
            fs::create_directories(root / "sys/bus" / subsystem);
            std::error_code ec;
            fs::create_directory_symlink(root / "sys/bus" / subsystem, root / device / "subsystem", ec);
        }
    }

    fs::path root;
};

const PortInfo* find(const std::vector<PortInfo>& ports, const std::string& name) {
    for (const auto& p : ports)
        if (fs::path(p.port_name).filename() == name) return &p;
    return nullptr;
}

TEST(SerialPortListing, TypesIdsStringsAndLocationsInNaturalOrder) {
    SysfsTree t;
    t.usb_device("sys/devices/pci0/usb3/3-1", "2fe3", "0100", "  3", "Korva Handle", "Korva", "A1B2");
    t.tty("ttyACM10", "sys/devices/pci0/usb3/3-1/3-1:1.0", "usb");
    t.usb_device("sys/devices/pci0/usb1/1-4.2", "2FE3", "0100", "1", "Korva USB Transceiver");
    t.tty("ttyACM2", "sys/devices/pci0/usb1/1-4.2/1-4.2:1.0", "usb");
    // A USB-serial adapter one level further down.
    t.usb_device("sys/devices/pci0/usb2/2-7", "0403", "6001", "2", " FT232R USB UART ");
    t.tty("ttyUSB0", "sys/devices/pci0/usb2/2-7/2-7:1.0/ttyUSB0", "usb-serial");
    t.tty("ttyS4", "sys/devices/pci0/0000:00:16.3", "pci");
    t.tty("rfcomm0", "sys/devices/virtual/bt/hci0/rfcomm0", "bluetooth");
    t.tty("ttyS0", "sys/devices/platform/serial8250", "platform");
    fs::create_directories(t.root / "sys/class/tty/console");  // no device: not listed

    auto ports = available_ports(t.options());
    ASSERT_TRUE(ports) << ports.error().message;
    std::vector<std::string> names;
    for (const auto& p : *ports) names.push_back(fs::path(p.port_name).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"rfcomm0", "ttyACM2", "ttyACM10", "ttyS0", "ttyS4", "ttyUSB0"}));

    const PortInfo* grip = find(*ports, "ttyACM10");
    ASSERT_TRUE(grip && grip->usb);
    EXPECT_EQ(grip->port_name, (t.root / "dev/ttyACM10").string());
    EXPECT_EQ(grip->type, PortType::Usb);
    EXPECT_EQ(grip->usb->vid, 0x2FE3);
    EXPECT_EQ(grip->usb->pid, 0x0100);
    EXPECT_EQ(grip->usb->product, "Korva Handle");
    EXPECT_EQ(grip->usb->manufacturer, "Korva");
    EXPECT_EQ(grip->usb->serial_number, "A1B2");
    EXPECT_EQ(grip->usb->location, (UsbLocation{3, "3-1"}));

    const PortInfo* dongle = find(*ports, "ttyACM2");
    ASSERT_TRUE(dongle && dongle->usb);
    EXPECT_EQ(dongle->usb->product, "Korva USB Transceiver");
    EXPECT_EQ(dongle->usb->location, (UsbLocation{1, "1-4.2"}));
    EXPECT_FALSE(dongle->usb->serial_number);

    const PortInfo* adapter = find(*ports, "ttyUSB0");
    ASSERT_TRUE(adapter && adapter->usb);
    EXPECT_EQ(adapter->usb->product, " FT232R USB UART ");
    EXPECT_EQ(find(*ports, "ttyS4")->type, PortType::Pci);
    EXPECT_EQ(find(*ports, "rfcomm0")->type, PortType::Bluetooth);
    EXPECT_EQ(find(*ports, "ttyS0")->type, PortType::Unknown);

    EXPECT_EQ(usb_location("/dev/ttyACM10", t.options()), (UsbLocation{3, "3-1"}));
    EXPECT_EQ(usb_location("ttyACM2", t.options()), (UsbLocation{1, "1-4.2"}));
    EXPECT_FALSE(usb_location("ttyS4", t.options()));
    EXPECT_FALSE(usb_location("ttyACM99", t.options()));
    EXPECT_FALSE(usb_location("..", t.options()));
}

TEST(SerialPortListing, OddAttributesAndEntries) {
    SysfsTree t;
    // Product strings as devices report them: kept byte for byte.
    const std::string nul("Korva\0Handle", 12), bad_utf8 = "Korva \xC3\x28", long_text(4096, 'x');
    t.usb_device("sys/devices/u/1-1", "2fe3", "0100", "1", nul);
    t.tty("ttyACM0", "sys/devices/u/1-1/1-1:1.0");
    t.usb_device("sys/devices/u/1-2", "2fe3", "0100", "1", bad_utf8);
    t.tty("ttyACM1", "sys/devices/u/1-2/1-2:1.0");
    t.usb_device("sys/devices/u/1-3", "2fe3", "0100", "1", long_text);
    t.tty("ttyACM2", "sys/devices/u/1-3/1-3:1.0");
    // No attributes at all: not a USB port we can name.
    t.tty("ttyACM3", "sys/devices/u/1-4/1-4:1.0", "usb");
    // A product that cannot be read (a directory in its place) and no bus number.
    t.file("sys/devices/u/1-5/idVendor", "2fe3\n");
    t.file("sys/devices/u/1-5/idProduct", "0100\n");
    fs::create_directories(t.root / "sys/devices/u/1-5/product");
    t.tty("ttyACM4", "sys/devices/u/1-5/1-5:1.0");
    // A dangling device link.
    fs::create_directories(t.root / "sys/class/tty/ttyACM5");
    fs::create_directory_symlink(t.root / "sys/devices/gone", t.root / "sys/class/tty/ttyACM5/device");
    // Ids that are not hex.
    t.usb_device("sys/devices/u/1-6", "zz", "0100", "1", "Korva Handle");
    t.tty("ttyACM6", "sys/devices/u/1-6/1-6:1.0");

    auto ports = available_ports(t.options());
    ASSERT_TRUE(ports) << ports.error().message;
    EXPECT_EQ(ports->size(), 6u);
    EXPECT_EQ(find(*ports, "ttyACM0")->usb->product, nul);
    EXPECT_EQ(find(*ports, "ttyACM1")->usb->product, bad_utf8);
    EXPECT_EQ(find(*ports, "ttyACM2")->usb->product, long_text);
    EXPECT_EQ(find(*ports, "ttyACM3")->type, PortType::Unknown);
    const PortInfo* unreadable = find(*ports, "ttyACM4");
    ASSERT_TRUE(unreadable->usb);
    EXPECT_FALSE(unreadable->usb->product);
    EXPECT_FALSE(unreadable->usb->location);
    EXPECT_EQ(find(*ports, "ttyACM5"), nullptr);
    EXPECT_EQ(find(*ports, "ttyACM6")->type, PortType::Unknown);
}

TEST(SerialPortListing, AMissingRootFails) {
    auto ports = available_ports({"/nonexistent-sysfs-root", "/dev"});
    ASSERT_FALSE(ports);
    EXPECT_TRUE(ports.error().message.starts_with("failed to list serial ports: ")) << ports.error().message;
}

TEST(SerialPortListing, NaturalOrder) {
    const std::pair<const char*, const char*> less[] = {
        {"ttyACM2", "ttyACM10"}, {"ttyACM9", "ttyACM10"}, {"ttyACM", "ttyACM0"}, {"ttyACM1", "ttyUSB0"},
        {"ttyS2", "ttyS02x"},    {"a", "b"},
    };
    for (const auto& [a, b] : less) {
        EXPECT_TRUE(natural_less(a, b)) << a << " < " << b;
        EXPECT_FALSE(natural_less(b, a)) << b << " !< " << a;
    }
    EXPECT_FALSE(natural_less("ttyACM1", "ttyACM1"));
}

}  // namespace
