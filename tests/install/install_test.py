"""The device library as another program uses it: installed with `cmake --install` into a
scratch prefix, every installed header compiled on its own, and the examples built out of the
source tree against that copy, once by a separate CMake project (find_package(Corvantis
CONFIG)) and once by a pkg-config compile line, then run against the module peer. Runs inside
the private network namespace (the sharing example finds the other process's server by the
local discovery query).

Environment: BUILD_DIR (the project's build tree), SOURCE_DIR, PEERS_DIR, CXX (compiler)."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("BUILD_DIR", "")
SOURCE_DIR = os.environ.get("SOURCE_DIR", "")
PEERS_DIR = os.environ.get("PEERS_DIR", "")
CXX = os.environ.get("CXX", "c++")
EXAMPLES = ["module_info", "stream_value", "share_module"]
SERIAL = 0x13572468


def run(command, env=None, timeout=120):
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(command), done.returncode,
                                                      done.stdout))
    return done.stdout


class ModulePeer:
    """A module with a system entity and a streamed value, sending heartbeats (a sharing server
    passes streamed values on to its clients in batches, each heartbeat ends one)."""

    def __init__(self, folder):
        info = os.path.join(tempfile.mkdtemp(dir=folder), "peer-info")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(PEERS_DIR, "module_peer.py"), "--tcp", "0", "--system",
             "--serial", str(SERIAL), "--stream-ms", "20", "--heartbeat", "100",
             "--info-file", info],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(info) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(info) as f:
            values = dict(line.split("=", 1) for line in f.read().split())
        self.port = int(values["tcp_port"])

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class InstalledLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD_DIR or not os.path.isdir(BUILD_DIR):
            raise unittest.SkipTest("BUILD_DIR is not set to the build tree")
        cls.dir = tempfile.mkdtemp(prefix="corvantis-install-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix])
        cls.pc_dir = os.path.dirname(cls.find("corvantis.pc"))
        cls.libdir = os.path.dirname(cls.find("libcorvantis.so.2"))
        cls.env = dict(os.environ, PKG_CONFIG_PATH=cls.pc_dir)
        cls.flags = run(["pkg-config", "--cflags", "--libs", "corvantis"], env=cls.env).split()
        # Both builds at once: the CMake project and the pkg-config compile lines.
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            cmake = pool.submit(cls.build_with_cmake)
            cls.pkg_config_binaries = cls.build_with_pkg_config()
            cls.cmake_binaries = cmake.result()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def find(cls, name):
        for folder, _, files in os.walk(cls.prefix):
            if name in files:
                return os.path.join(folder, name)
        raise AssertionError("the install lacks %s" % name)

    @classmethod
    def build_with_cmake(cls):
        project = os.path.join(cls.dir, "cmake-project")
        os.makedirs(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.16)\n"
                    "project(corvantis_examples CXX)\n"
                    "find_package(Corvantis CONFIG REQUIRED)\n"
                    "foreach(example %s)\n"
                    "  add_executable(${example} %s/examples/${example}.cpp)\n"
                    "  target_link_libraries(${example} PRIVATE Corvantis::corvantis)\n"
                    "endforeach()\n" % (" ".join(EXAMPLES), SOURCE_DIR))
        build = os.path.join(project, "build")
        run(["cmake", "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + cls.prefix,
             "-DCMAKE_BUILD_TYPE="], env=cls.env)
        run(["cmake", "--build", build], env=cls.env)
        return {name: os.path.join(build, name) for name in EXAMPLES}

    @classmethod
    def build_with_pkg_config(cls):
        out = os.path.join(cls.dir, "pkg-config")
        os.makedirs(out)
        binaries = {}
        for name in EXAMPLES:
            binaries[name] = os.path.join(out, name)
            run([CXX, "-std=c++17", os.path.join(SOURCE_DIR, "examples", name + ".cpp"),
                 "-o", binaries[name]] + cls.flags, env=cls.env)
        return binaries

    def start_peer(self):
        self.peer = ModulePeer(self.dir)
        self.addCleanup(self.peer.stop)

    def example(self, binary, *args, timeout=30):
        env = dict(os.environ, LD_LIBRARY_PATH=self.libdir)
        done = subprocess.run([binary, "-s", "%08X" % SERIAL, "-a",
                               "127.0.0.1:%d" % self.peer.port] + list(args), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")
        return done.stdout.splitlines()

    def builds(self):
        return [("cmake", self.cmake_binaries), ("pkg-config", self.pkg_config_binaries)]

    def test_installed_files(self):
        for name in ["libcorvantis.so", "libcorvantis.a", "CorvantisConfig.cmake",
                     "CorvantisConfigVersion.cmake", "CorvantisTargets.cmake"]:
            self.find(name)
        soname = run(["readelf", "-d", os.path.join(self.libdir, "libcorvantis.so.2")])
        self.assertIn("Library soname: [libcorvantis.so.2]", soname)
        # Only the public names leave the shared library.
        exported = run(["nm", "-DC", "--defined-only",
                        os.path.join(self.libdir, "libcorvantis.so.2")])
        names = {line.split(" ", 2)[2].split("(")[0] for line in exported.splitlines()
                 if line.count(" ") >= 2}
        for public in ["aLink_CreateTCPIP", "aError_GetErrorText", "aPacket_Create",
                       "Veltrona::Corvantis::Module::connect",
                       "Veltrona::Corvantis::SystemClass::getSerialNumber"]:
            self.assertIn(public, names)
        for hidden in ["aServer_Create", "cvusb_create_usb", "aMulticast_Create",
                       "zBeaconInterface_get", "Veltrona::Corvantis::Link_SetDiscoveryOps",
                       "Corvantis_libusb_set_ops"]:
            self.assertNotIn(hidden, names)
        # Private headers of the link engine and the object layer stay private.
        include = os.path.join(self.prefix, "include", "Corvantis2")
        for private in ["common/aLinkManagerInternal.h", "objects/LinkImpl.h",
                        "common/aServer_ZeroMQ.h", "unix/cvusb_driver.h"]:
            self.assertFalse(os.path.exists(os.path.join(include, private)), private)

    def test_the_installed_python_module_loads_the_installed_library(self):
        module = self.find_glob("corvantis.cpython-")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(module))
        env.pop("LD_LIBRARY_PATH", None)
        out = run([sys.executable, "-c", "import corvantis; print(corvantis.__version__); "
                   "print(corvantis.Error(18))"], env=env)
        self.assertRegex(out, r"^\d+\.\d+\.\d+\naErrTimeout: ")
        libraries = run(["ldd", module], env=env)
        loaded = re.search(r"libcorvantis\.so\.2 => (\S+)", libraries).group(1)
        self.assertEqual(os.path.dirname(os.path.realpath(loaded)), os.path.realpath(self.libdir))

    @classmethod
    def find_glob(cls, prefix):
        for folder, _, files in os.walk(cls.prefix):
            for name in files:
                if name.startswith(prefix):
                    return os.path.join(folder, name)
        raise AssertionError("the install lacks %s*" % prefix)

    def test_the_examples_load_the_installed_library(self):
        env = dict(os.environ, LD_LIBRARY_PATH=self.libdir)
        for build, binaries in self.builds():
            for name, binary in binaries.items():
                libraries = run(["ldd", binary], env=env)
                line = [l for l in libraries.splitlines() if "libcorvantis.so.2" in l]
                self.assertEqual(len(line), 1, libraries)
                self.assertIn(self.libdir, line[0], "%s (%s)" % (name, build))

    def test_module_info_reads_the_module(self):
        self.start_peer()
        for build, binaries in self.builds():
            with self.subTest(build=build):
                lines = self.example(binaries["module_info"], "-r", "3")
                self.assertEqual(lines[0], "serial: %08X" % SERIAL)
                self.assertIn("route: direct", lines)
                self.assertIn("reads: 3 correct", lines)
                self.assertEqual(lines[-1], "done")

    def test_stream_value_hands_samples_to_the_callback(self):
        self.start_peer()
        for build, binaries in self.builds():
            with self.subTest(build=build):
                lines = self.example(binaries["stream_value"], "-t", "1")
                samples = [int(l.split()[1]) for l in lines if l.startswith("sample: ")]
                self.assertEqual(len(samples), 3, lines)
                self.assertEqual(samples, sorted(samples))
                count = int(re.search(r"^samples: (\d+)$", "\n".join(lines), re.M).group(1))
                # One sample every 20 ms for a second.
                self.assertGreater(count, 10, lines)

    @unittest.skipUnless(os.environ.get("UPDATER_IN_NETNS") == "1", "needs the private namespace")
    def test_share_module_reaches_the_module_from_two_processes(self):
        self.start_peer()
        for build, binaries in self.builds():
            with self.subTest(build=build):
                lines = self.example(binaries["share_module"])
                self.assertEqual(lines[0], "first: %08X directly" % SERIAL)
                self.assertRegex(lines[1],
                                 r"^second: %08X through the sharing server on port \d+$" % SERIAL)
                self.assertEqual(lines[2], "first: %08X directly" % SERIAL)

    def test_every_installed_header_compiles_on_its_own(self):
        include = os.path.join(self.prefix, "include")
        headers = sorted(os.path.relpath(os.path.join(folder, name), include)
                         for folder, _, files in os.walk(include) for name in files)
        self.assertGreater(len(headers), 20)
        cflags = run(["pkg-config", "--cflags", "corvantis"], env=self.env).split()

        def compile_alone(header):
            done = subprocess.run([CXX, "-std=c++17", "-fsyntax-only", "-Wall", "-Wextra",
                                   "-Werror", "-x", "c++", "-"] + cflags,
                                  input='#include "%s"\n' % header, text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            return header, done.returncode, done.stdout

        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            for header, code, output in pool.map(compile_alone, headers):
                self.assertEqual(code, 0, "%s does not compile alone:\n%s" % (header, output))


if __name__ == "__main__":
    unittest.main()
