"""A small client of the engine API for the repo's scripts: Connect RPC with the binary codec
over HTTP/1.1 on the engine's Unix socket, with the message types read from the descriptor set
that the build writes (build/*/gen/ostrel_proto.binpb). The Debian python3 and python3-protobuf
are all it needs.

    engine = Engine("run/demo/engine.sock", "build/release/gen/ostrel_proto.binpb")
    sources = engine.call("SourcesService", "ListSources", {})
    for event in engine.stream("ChatService", "SendMessage", {"text": "..."}):
        ...
"""
import http.client
import json
import socket
import struct

from google.protobuf import descriptor_pb2, json_format, message_factory

PACKAGE = "ostrel.engine.v1"


class EngineError(Exception):
    """A Connect error the engine answered, with its code and message."""

    def __init__(self, code, message):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("engine", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


class Engine:
    def __init__(self, socket_path, schema_path, timeout=660):
        self._socket = socket_path
        self._timeout = timeout
        with open(schema_path, "rb") as f:
            files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
        self._messages = message_factory.GetMessages(files.file)
        self._methods = {}
        for file in files.file:
            for service in file.service:
                for method in service.method:
                    self._methods[(f"{file.package}.{service.name}", method.name)] = (
                        method.input_type.lstrip("."), method.output_type.lstrip("."))

    def _types(self, service, method):
        key = (f"{PACKAGE}.{service}", method)
        if key not in self._methods:
            raise KeyError(f"no procedure {service}/{method} in the schema")
        request, response = self._methods[key]
        return self._messages[request], self._messages[response]

    def _post(self, service, method, body, content_type):
        conn = _UnixConnection(self._socket, self._timeout)
        conn.request("POST", f"/{PACKAGE}.{service}/{method}", body=body,
                     headers={"Content-Type": content_type, "Connect-Protocol-Version": "1"})
        return conn, conn.getresponse()

    def call(self, service, method, request):
        """A unary call: the request as a dict of the message's JSON form, the answer likewise."""
        req_type, resp_type = self._types(service, method)
        req = json_format.ParseDict(request, req_type())
        conn, resp = self._post(service, method, req.SerializeToString(), "application/proto")
        try:
            body = resp.read()
        finally:
            conn.close()
        if resp.status != 200:
            try:
                error = json.loads(body)
            except ValueError:
                error = {"code": "unknown", "message": body.decode("utf-8", "replace")}
            raise EngineError(error.get("code", "unknown"), error.get("message", ""))
        return json_format.MessageToDict(resp_type.FromString(body))

    def stream(self, service, method, request):
        """A server stream: yields each answer as a dict, as it arrives."""
        req_type, resp_type = self._types(service, method)
        req = json_format.ParseDict(request, req_type())
        payload = req.SerializeToString()
        envelope = struct.pack(">BI", 0, len(payload)) + payload
        conn, resp = self._post(service, method, envelope, "application/connect+proto")
        try:
            if resp.status != 200:
                body = resp.read()
                try:
                    error = json.loads(body)
                except ValueError:
                    error = {"code": "unknown", "message": body.decode("utf-8", "replace")}
                raise EngineError(error.get("code", "unknown"), error.get("message", ""))
            while True:
                head = _read_exactly(resp, 5)
                if head is None:
                    raise EngineError("unknown", "the stream ended without its end message")
                flags, size = struct.unpack(">BI", head)
                data = _read_exactly(resp, size) if size else b""
                if data is None:
                    raise EngineError("unknown", "the stream was cut")
                if flags & 0x02:
                    end = json.loads(data or b"{}")
                    if "error" in end:
                        raise EngineError(end["error"].get("code", "unknown"),
                                          end["error"].get("message", ""))
                    return
                yield json_format.MessageToDict(resp_type.FromString(data))
        finally:
            conn.close()


def _read_exactly(resp, n):
    data = b""
    while len(data) < n:
        piece = resp.read(n - len(data))
        if not piece:
            return None
        data += piece
    return data
