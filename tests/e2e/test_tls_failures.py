"""A TLS connection that fails names the check that failed: an unknown CA, an expired
certificate, a host name the certificate does not list. Certificates made by openssl here; a
real mosquitto serves each."""

import os
import subprocess

import pytest

from conftest import Broker, Certificates

CONNECT_FAILED = "错误：连接时发生异常 - "


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certificates(str(tmp_path_factory.mktemp("certs")))


def expired_server(certs):
    """A broker certificate of the test CA whose validity ended a day before it began."""
    key = os.path.join(certs.dir, "expired.key")
    csr = os.path.join(certs.dir, "expired.csr")
    cert = os.path.join(certs.dir, "expired.pem")
    ext = os.path.join(certs.dir, "expired.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for args in (["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=broker"],
                 ["x509", "-req", "-in", csr, "-CA", certs.ca, "-CAkey", certs._ca_key,
                  "-CAcreateserial", "-out", cert, "-days", "-1", "-extfile", ext]):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=certs.dir)
    return cert, key


CASES = {
    "unknown CA": "（TLS 握手失败：代理的证书未通过验证：不是 GATEWAY_BROKER_CA_FILE 的 CA 所签（未知的 CA））",
    "expired": "（TLS 握手失败：代理的证书未通过验证：证书已过期）",
    "name mismatch": "（TLS 握手失败：代理的证书未通过验证：证书未列出所连接的主机名 127.0.0.1）",
}


@pytest.mark.parametrize("case", list(CASES))
def test_the_failure_line_names_the_check_that_failed(start_gateway, workdir, certs, device,
                                                      case):
    if case == "unknown CA":
        cert, key = Certificates(os.path.join(workdir, "other-ca"), ca_name="other").server()
    elif case == "expired":
        cert, key = expired_server(certs)
    else:
        cert, key = certs.server(name="elsewhere", hosts=("DNS:elsewhere.example",))
    broker = Broker(workdir, name="tls", tls=(certs.ca, cert, key))
    broker.start()
    try:
        gateway = start_gateway(env={"GATEWAY_BROKER_CA_FILE": certs.ca,
                                     "GATEWAY_BROKER_PORT": str(broker.tls_port)})
        assert gateway.exit_code() == 1
        failures = [line for line in gateway.err() if line.startswith(CONNECT_FAILED)]
        assert len(failures) == 1, gateway.err()
        assert failures[0].endswith(CASES[case]), failures[0]
    finally:
        broker.stop()
