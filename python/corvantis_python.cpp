// The Python module `corvantis`: the device library's object layer for Python programs.
// discover() lists modules, Module connects by serial number (USB or TCP/IP) and disconnects,
// Module.system reads and sets the options of the module's system entity, and
// Module.subscribe() hands a streamed value to a Python callback. Every failing call raises
// corvantis.Error, which carries the library's error code, its name and its description.
//
// Threads: calls that wait on the device drop the interpreter lock, so other Python threads
// run meanwhile. Stream callbacks come from the link's callback thread, which takes the lock
// for each call; whoever stops that thread (unsubscribe, disconnect) must not hold the lock.
#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <arpa/inet.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Corvantis2/common/aDefs.h"
#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aVersion.h"
#include "Corvantis2/common/discover.h"
#include "Corvantis2/objects/Module.h"
#include "Corvantis2/objects/SystemClass.h"

namespace py = pybind11;
using namespace Veltrona::Corvantis;

namespace {

// corvantis.Error, created when the module is imported.
PyObject *sErrorType = nullptr;

// Raises corvantis.Error(code) unless code is aErrNone.
void check(aErr code) {
    // This must run with the interpreter lock held. That is why every caller checks its error code
    // only after its gil_scoped_release block has closed.
    if (code == aErrNone)
        return;
    // Calling the Error class with the code builds the instance, whose __init__ looks up the
    // code's name and description. PyErr_SetObject makes it the pending exception, and
    // error_already_set carries it through pybind11 to the Python caller.
    py::object type = py::reinterpret_borrow<py::object>(sErrorType);
    PyErr_SetObject(sErrorType, type(code).ptr());
    throw py::error_already_set();
}

// Maps the Python transport argument to a link type. Any other text, including "serial" or
// "server" that transportName can report, raises ValueError before the device is touched.
linkType transportType(const std::string &name) {
    if (name == "usb")
        return USB;
    if (name == "tcpip")
        return TCPIP;
    throw py::value_error("transport must be \"usb\" or \"tcpip\"");
}

// The reverse mapping, used for reports. A type that is none of the three named ones becomes
// "server" when isAFABRIC accepts it, and "unknown" otherwise.
std::string transportName(uint32_t type) {
    switch (type) {
    case USB:
        return "usb";
    case TCPIP:
        return "tcpip";
    case SERIAL:
        return "serial";
    default:
        return isAFABRIC(type) ? "server" : "unknown";
    }
}

// Turns an IPv4 address stored in a linkSpec, in the byte order inet_pton writes, into dotted
// text. If inet_ntop fails, the buffer stays empty and so does the result.
std::string addressText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// One found module, as discover() reports it.
struct FoundModule {
    uint32_t serial = 0;
    std::string transport;
    uint8_t model = 0;
    std::string modelName;
    // The module address byte from the spec.
    uint8_t module = 0;
    std::string address; // TCP/IP: the module's IPv4 address
    uint16_t port = 0;   // TCP/IP: its port
};

// Discovery callback: it copies each reported spec into the vector passed as reference, accepts
// every spec and returns true. It builds only C++ values, so it needs no interpreter lock while
// discover() runs with the lock released.
bool sCollect(const linkSpec *spec, bool *accepted, void *reference) {
    auto *found = static_cast<std::vector<FoundModule> *>(reference);
    FoundModule m;
    m.serial = spec->serial_num;
    m.transport = transportName(spec->type);
    m.model = static_cast<uint8_t>(spec->model);
    m.modelName = aDefs_GetModelName(spec->model);
    m.module = static_cast<uint8_t>(spec->module);
    // Only network routes carry an address, so USB and serial entries keep an empty address and
    // port 0.
    if (spec->type != USB && spec->type != SERIAL) {
        m.address = addressText(spec->ip_address);
        m.port = static_cast<uint16_t>(spec->ip_port);
    }
    found->push_back(m);
    *accepted = true;
    return true;
}

// An unknown transport raises ValueError before enumeration starts. Found modules come back in the
// order the library reported them to sCollect.
std::vector<FoundModule> discover(const std::string &transport) {
    linkType type = transportType(transport);
    std::vector<FoundModule> found;
    {
        // The lock is released for the whole enumeration, so other Python threads run while the
        // bus or network is searched.
        py::gil_scoped_release unlocked;
        aDiscovery_EnumerateModules(type, sCollect, &found, htonl(INADDR_LOOPBACK));
    }
    return found;
}

// A Python callback and what the stream table needs to call it. Kept until the module is
// disconnected: a callback already queued on the callback thread may still run after its
// subscription was removed.
struct Subscription {
    // Holds its own reference to the Python callable, so the callable stays alive as long as this
    // entry stays in the module's list.
    py::function callback;
};

// Runs on the link's thread. It decodes value, timestamp and subindex from the packet and calls
// the Python callback as callback(value, timestamp); subindex is read but not passed on. It always
// returns 0.
uint8_t sDeliver(const aPacket *packet, void *reference) {
    auto *subscription = static_cast<Subscription *>(reference);
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    // A packet that does not decode is dropped before the interpreter lock is taken.
    if (Link::getStreamSample(packet, &timestamp, &value, &subindex) != aErrNone)
        return 0;
    // Blocks until the Python side gives up the lock. This is why any call that stops this thread
    // first releases the lock.
    py::gil_scoped_acquire locked;
    try {
        subscription->callback(value, timestamp);
    } catch (py::error_already_set &e) {
        // A callback that raises is reported through sys.unraisablehook instead of unwinding into
        // the library's thread. Later samples still reach the callback.
        e.discard_as_unraisable("corvantis stream callback");
    }
    return 0;
}

// PySystem::entity() needs PyModule's full definition, so its body comes after that class.
class PyModule;

// The system entity (command 0x03, index 0) of a connected module.
class PySystem {
public:
    // Keeps only a pointer back to its module. From Python, the reference_internal policy on
    // Module.system keeps the Module alive while a System object exists.
    explicit PySystem(PyModule *owner) : m_owner(owner) {}

    SystemClass &entity();

    // get32, get8 and getSigned share one pattern and differ only in value type. Each calls the
    // SystemClass member through a pointer with the lock released, then raises on error once the
    // lock is held again.
    uint32_t get32(aErr (SystemClass::*getter)(uint32_t *)) {
        uint32_t value = 0;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = (entity().*getter)(&value);
        }
        check(err);
        return value;
    }
    uint8_t get8(aErr (SystemClass::*getter)(uint8_t *)) {
        uint8_t value = 0;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = (entity().*getter)(&value);
        }
        check(err);
        return value;
    }
    int32_t getSigned(aErr (SystemClass::*getter)(int32_t *)) {
        int32_t value = 0;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = (entity().*getter)(&value);
        }
        check(err);
        return value;
    }
    void set8(aErr (SystemClass::*setter)(uint8_t), uint8_t value) {
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = (entity().*setter)(value);
        }
        check(err);
    }

    // Any option by number and value width (1, 2 or 4 bytes).
    uint32_t get(uint8_t option, int width) {
        // Stays aErrParam when width is not 1, 2 or 4, so such a call raises Error with no device
        // traffic. Narrower results are widened to 32 bits.
        aErr err = aErrParam;
        uint32_t result = 0;
        {
            py::gil_scoped_release unlocked;
            if (width == 1) {
                uint8_t v = 0;
                err = entity().getUEI8(option, &v);
                result = v;
            } else if (width == 2) {
                uint16_t v = 0;
                err = entity().getUEI16(option, &v);
                result = v;
            } else if (width == 4) {
                err = entity().getUEI32(option, &result);
            }
        }
        check(err);
        return result;
    }
    void set(uint8_t option, uint32_t value, int width) {
        aErr err = aErrParam;
        {
            py::gil_scoped_release unlocked;
            // A value that does not fit the width is refused the same way: set(option, 300,
            // width=1) sends nothing and raises Error with aErrParam.
            if (width == 1 && value <= 0xFF)
                err = entity().setUEI8(option, static_cast<uint8_t>(value));
            else if (width == 2 && value <= 0xFFFF)
                err = entity().setUEI16(option, static_cast<uint16_t>(value));
            else if (width == 4)
                err = entity().setUEI32(option, value);
        }
        check(err);
    }

    std::string name() {
        // The device call is given this buffer's size as its limit.
        uint8_t buffer[256];
        size_t count = 0;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = entity().getName(buffer, sizeof buffer, &count);
        }
        check(err);
        // Built from the count the device reports rather than from a terminating zero, so zero
        // bytes inside the name are kept.
        return std::string(reinterpret_cast<char *>(buffer), count);
    }
    void setName(const std::string &name) {
        aErr err;
        {
            py::gil_scoped_release unlocked;
            // Sent as the raw bytes of the UTF-8 text pybind11 made from the Python str, with its
            // length and without a terminator.
            err = entity().setName(reinterpret_cast<const uint8_t *>(name.data()), name.size());
        }
        check(err);
    }

private:
    PyModule *m_owner;
};

// A module and its link. Owns the subscriptions' callbacks.
class PyModule {
public:
    // Reads the library's sharing configuration, turns it on or off as asked and writes it back
    // before any connect. The system entity (index 0) is then bound to this module.
    explicit PyModule(bool sharing) : m_module(0, 0), m_system(this) {
        aFabricConfig config;
        m_module.getConfig(&config);
        config.enabled = sharing;
        m_module.setConfig(config);
        m_entity.init(&m_module, 0);
    }
    // m_entity can be bound here only because m_module, declared first, is already built.
    ~PyModule() {
        // Python runs the destructor with the lock held. Releasing it lets a stream callback that
        // is waiting for the lock finish, so disconnect can stop the callback thread. The lock is
        // taken back before the members, and with them the stored Python callables, are destroyed.
        py::gil_scoped_release unlocked;
        m_module.disconnect();
    }

    // Finds the module by serial number on the chosen transport. A bad transport name raises
    // ValueError before any device call.
    void connect(uint32_t serial, const std::string &transport) {
        linkType type = transportType(transport);
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = m_module.connect(type, serial);
        }
        check(err);
    }

    void connectAddress(uint32_t serial, const std::string &address, uint16_t port) {
        linkSpec spec;
        memset(&spec, 0, sizeof spec);
        // Only dotted IPv4 text is accepted; host names and IPv6 text raise ValueError here.
        if (inet_pton(AF_INET, address.c_str(), &spec.ip_address) != 1)
            throw py::value_error("address must be a dotted IPv4 address");
        spec.type = TCPIP;
        spec.serial_num = serial;
        spec.ip_port = port;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            err = m_module.connectFromSpec(spec);
        }
        check(err);
    }

    // Also reached through __exit__. The link is stopped first, with the lock released for the
    // same reason as in the destructor. The stored callables are dropped only afterwards, with the
    // lock held again, since dropping a Python reference needs it.
    void disconnect() {
        {
            py::gil_scoped_release unlocked;
            m_module.disconnect();
        }
        // The callback thread has stopped: no callback can run any more.
        m_subscriptions.clear();
    }

    // Both read the module's state without releasing the lock.
    bool connected() const { return m_module.isConnected(); }
    uint8_t address() const { return m_module.getModuleAddress(); }

    // Gives an empty string when the module cannot report its link specifier.
    std::string route() const {
        linkSpec spec;
        if (m_module.getLinkSpecifier(&spec) != aErrNone)
            return "";
        return transportName(spec.type);
    }

    // Streams the value of (command, option, index) of this module to callback(value,
    // timestamp); callback None unsubscribes.
    void subscribe(uint8_t command, uint8_t option, uint8_t index, py::object callback) {
        // Each subscribe with a callable adds one entry to m_subscriptions, even for a value
        // already subscribed. The entry's address is the reference the link hands back to
        // sDeliver. Unsubscribing neither adds nor removes an entry.
        bool enable = !callback.is_none();
        Subscription *subscription = nullptr;
        if (enable) {
            m_subscriptions.push_back(std::make_unique<Subscription>());
            // An object that is not callable fails this cast with an exception before anything is
            // registered with the link.
            m_subscriptions.back()->callback = callback.cast<py::function>();
            subscription = m_subscriptions.back().get();
        }
        Link::streamCallback deliver;
        if (enable)
            deliver = sDeliver;
        aErr err;
        {
            py::gil_scoped_release unlocked;
            // Registers at this module's own address on its link. The lock is released because
            // turning a stream off stops callbacks that may be waiting for the lock in sDeliver.
            err = m_module.getLink()->registerStreamCallback(
                m_module.getModuleAddress(), command, option, index, enable, deliver, subscription);
        }
        check(err);
    }

    PySystem &system() { return m_system; }
    SystemClass &entity() { return m_entity; }

private:
    // Declaration order sets construction and destruction order. m_module is built before the
    // constructor binds m_entity to it, and m_subscriptions is destroyed first, m_module last.
    Module m_module;
    SystemClass m_entity;
    PySystem m_system;
    // Owning pointers give each Subscription a fixed address for as long as the link may pass it
    // to sDeliver.
    std::list<std::unique_ptr<Subscription>> m_subscriptions;
};

SystemClass &PySystem::entity() {
    return m_owner->entity();
}

} // namespace

PYBIND11_MODULE(corvantis, m) {
    m.doc() = "The Corvantis device library: discover modules, connect, read and set options, "
              "stream values.";
    m.attr("__version__") = aVersion_GetString();

    // class Error(Exception): code, name ("aErrTimeout") and text ("Timeout occurred").
    py::dict scope;
    // The class body runs in this private globals dict. It needs the builtins for Exception and
    // super, and its methods find errorName and errorText here as globals.
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "corvantis";
    // errorName gives the library's short error name and errorText its longer description. Both
    // are plain functions so the Python __init__ can call them.
    scope["errorName"] = py::cpp_function([](aErr code) { return aError_GetErrorText(code); });
    scope["errorText"] =
        py::cpp_function([](aErr code) { return aError_GetErrorDescription(code); });
    py::exec(R"(
class Error(Exception):
    """A call of the device library failed: code, name and text of its error."""
    def __init__(self, code):
        self.code = code
        self.name = errorName(code)
        self.text = errorText(code)
        super().__init__("%s: %s" % (self.name, self.text))
)",
             scope);
    py::object error = scope["Error"];
    error.attr("__module__") = "corvantis";
    m.attr("Error") = error;
    // The global holds one extra reference that is never released, so check() can raise
    // corvantis.Error for the life of the process after the local object is gone.
    sErrorType = error.ptr();
    Py_INCREF(sErrorType);

    // Read-only attributes copied from the discovery record; a FoundModule does not change after
    // discover() returns.
    py::class_<FoundModule>(m, "FoundModule", "A module that discover() found.")
        .def_readonly("serial", &FoundModule::serial)
        .def_readonly("transport", &FoundModule::transport)
        .def_readonly("model", &FoundModule::model)
        .def_readonly("model_name", &FoundModule::modelName)
        .def_readonly("module", &FoundModule::module)
        .def_readonly("address", &FoundModule::address)
        .def_readonly("port", &FoundModule::port)
        .def("__repr__", [](const FoundModule &f) {
            char serial[16];
            // The serial is printed as eight upper-case hex digits: 0x1A2B prints as 00001A2B.
            snprintf(serial, sizeof serial, "%08X", f.serial);
            return "<FoundModule " + std::string(serial) + " " + f.transport + " " + f.modelName +
                   ">";
        });

    m.def("discover", &discover, py::arg("transport") = "usb",
          "The modules found on one transport: \"usb\" or \"tcpip\".");

    // Each property talks to the device on every access; nothing is cached. Setters send the new
    // value at once and raise Error if the module refuses it.
    py::class_<PySystem>(m, "System", "The system entity of a connected module.")
        .def_property_readonly("serial_number",
                               [](PySystem &s) { return s.get32(&SystemClass::getSerialNumber); })
        .def_property_readonly("model", [](PySystem &s) { return s.get8(&SystemClass::getModel); })
        .def_property_readonly("version",
                               [](PySystem &s) { return s.get32(&SystemClass::getVersion); })
        .def_property_readonly("build", [](PySystem &s) { return s.get32(&SystemClass::getBuild); })
        .def_property_readonly("uptime",
                               [](PySystem &s) { return s.get32(&SystemClass::getUptime); })
        .def_property_readonly(
            "temperature", [](PySystem &s) { return s.getSigned(&SystemClass::getTemperature); })
        .def_property_readonly("input_voltage",
                               [](PySystem &s) { return s.get32(&SystemClass::getInputVoltage); })
        .def_property_readonly(
            "hardware_version",
            [](PySystem &s) { return s.get32(&SystemClass::getHardwareVersion); })
        .def_property(
            "led", [](PySystem &s) { return s.get8(&SystemClass::getLED); },
            [](PySystem &s, uint8_t v) { s.set8(&SystemClass::setLED, v); })
        .def_property(
            "hb_interval", [](PySystem &s) { return s.get8(&SystemClass::getHBInterval); },
            [](PySystem &s, uint8_t v) { s.set8(&SystemClass::setHBInterval, v); })
        .def_property(
            "boot_slot", [](PySystem &s) { return s.get8(&SystemClass::getBootSlot); },
            [](PySystem &s, uint8_t v) { s.set8(&SystemClass::setBootSlot, v); })
        .def_property(
            "router", [](PySystem &s) { return s.get8(&SystemClass::getRouter); },
            [](PySystem &s, uint8_t v) { s.set8(&SystemClass::setRouter, v); })
        .def_property("name", &PySystem::name, &PySystem::setName)
        .def("get", &PySystem::get, py::arg("option"), py::arg("width") = 4,
             "Any option by number; width is the value's size in bytes (1, 2 or 4).")
        .def("set", &PySystem::set, py::arg("option"), py::arg("value"), py::arg("width") = 4,
             "Sets any option by number; width is the value's size in bytes (1, 2 or 4).");

    // Module also works as a context manager. __enter__ hands back the same object, and __exit__
    // disconnects and returns None, so an exception inside the with-block still propagates.
    py::class_<PyModule>(m, "Module", "One module and its link.")
        .def(py::init<bool>(), py::arg("sharing") = true,
             "sharing: put a sharing server in front of a directly attached module (the "
             "library's default), so that other programs can use it too.")
        .def("connect", &PyModule::connect, py::arg("serial"), py::arg("transport") = "usb",
             "Finds the module with that serial number on \"usb\" or \"tcpip\" and connects.")
        .def("connect_address", &PyModule::connectAddress, py::arg("serial"), py::arg("address"),
             py::arg("port"),
             "Connects to the TCP/IP module at address and port without discovery.")
        .def("disconnect", &PyModule::disconnect)
        .def_property_readonly("connected", &PyModule::connected)
        .def_property_readonly("address", &PyModule::address, "The module address.")
        .def_property_readonly("route", &PyModule::route,
                               "\"usb\", \"tcpip\", or \"server\" when reached through another "
                               "program's sharing server.")
        .def_property_readonly("system", &PyModule::system,
                               py::return_value_policy::reference_internal)
        .def("subscribe", &PyModule::subscribe, py::arg("command"), py::arg("option"),
             py::arg("index"), py::arg("callback"),
             "Streams a value of this module to callback(value, timestamp_ms), called on the "
             "library's callback thread; callback None unsubscribes.")
        .def(
            "__enter__", [](PyModule &self) -> PyModule & { return self; },
            py::return_value_policy::reference)
        .def("__exit__", [](PyModule &self, py::args) { self.disconnect(); });

    // Option numbers of the system entity for System.get and System.set, and its command.
    m.attr("SYSTEM") = cmdSYSTEM;
    // Option numbers usable with System.get and System.set, and with Module.subscribe when SYSTEM
    // is the command and index is 0.
    m.attr("SYSTEM_UPTIME") = systemUptime;
    m.attr("SYSTEM_LED") = systemLED;
    m.attr("SYSTEM_SERIAL_NUMBER") = systemSerialNumber;
}
