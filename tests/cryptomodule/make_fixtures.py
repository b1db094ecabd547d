#!/usr/bin/env python3
"""Builds the small ACVP request fixtures (one or more per family) with answers known from
the CAVP files or from refimpl, in the layout of convert_cavp.py, so `convert_cavp.py check`
can confirm the module's answers before they are kept as expected responses.

  make_fixtures.py OUTDIR   -> requests, control.txt, expect.json, manifest.txt
"""
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import convert_cavp as cc  # noqa: E402
import refimpl  # noqa: E402

VEC = cc.VEC


def first(path, n, pred=lambda s, r: True):
    out = []
    for s, r in cc.rsp_blocks(path):
        if pred(s, r):
            out.append((s, r))
            if len(out) == n:
                break
    return out


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    job = cc.Job(outdir)
    manifest = []

    def add(tokens, name, doc, kind, data):
        job.write_json(name + ".req.json", doc)
        job.run(tokens, name + ".req.json", name + ".resp.json", kind, data)
        manifest.append(";".join(tokens + [name]))

    # TDES-CBC AFT from the three-key multi-block file
    groups, exp = [], {}
    for tg, (sec, want) in enumerate((("ENCRYPT", "CIPHERTEXT"), ("DECRYPT", "PLAINTEXT")), 1):
        recs = first(f"{VEC}/ciphers/3DES/CBC/TCBCMMT3.rsp", 2, lambda s, r, sec=sec: s == sec and "KEY1" in r)
        tests = []
        exp[str(tg)] = {}
        for i, (_, r) in enumerate(recs):
            tc = tg * 10 + i
            c = {"tcId": tc, "key1": r["KEY1"], "key2": r["KEY2"], "key3": r["KEY3"], "iv": r["IV"]}
            c["pt" if sec == "ENCRYPT" else "ct"] = r["PLAINTEXT" if sec == "ENCRYPT" else "CIPHERTEXT"]
            tests.append(c)
            exp[str(tg)][str(tc)] = {("ct" if sec == "ENCRYPT" else "pt"): r[want].upper()}
        groups.append({"tgId": tg, "testType": "AFT", "direction": sec.lower(), "keyingOption": 1, "tests": tests})
    add(["tdea", "mct", "x"], "tdes_cbc_aft", cc.acvp("ACVP-TDES-CBC", groups), "json", exp)

    # AES-CBC AFT
    groups, exp = [], {}
    for tg, (sec, want) in enumerate((("ENCRYPT", "CIPHERTEXT"), ("DECRYPT", "PLAINTEXT")), 1):
        recs = first(f"{VEC}/ciphers/AES/CBC/CBCMMT256.rsp", 2, lambda s, r, sec=sec: s == sec and "KEY" in r)
        tests, exp[str(tg)] = [], {}
        for i, (_, r) in enumerate(recs):
            tc = tg * 10 + i
            c = {"tcId": tc, "key": r["KEY"], "iv": r["IV"]}
            c["pt" if sec == "ENCRYPT" else "ct"] = r["PLAINTEXT" if sec == "ENCRYPT" else "CIPHERTEXT"]
            tests.append(c)
            exp[str(tg)][str(tc)] = {("ct" if sec == "ENCRYPT" else "pt"): r[want].upper()}
        groups.append({"tgId": tg, "testType": "AFT", "direction": sec.lower(), "keyLen": 256, "tests": tests})
    add(["aes", "mct", "x"], "aes_cbc_aft", cc.acvp("ACVP-AES-CBC", groups), "json", exp)

    # AES-CTR, including a 3-byte partial block
    recs = first(f"{VEC}/ciphers/AES/CTR/aes-128-ctr.txt", 2, lambda s, r: "KEY" in r)
    groups, exp = [], {}
    for tg, (_, r) in enumerate(recs, 1):
        pt, ct = r["PLAINTEXT"], r["CIPHERTEXT"]
        if tg == 2:
            pt, ct = pt[:6], ct[:6]
        groups.append({"tgId": tg, "testType": "AFT", "direction": "encrypt", "keyLen": 128,
                       "tests": [{"tcId": tg, "key": r["KEY"], "iv": r["IV"], "pt": pt}]})
        exp[str(tg)] = {str(tg): {"ct": ct.upper()}}
    add(["aes", "ctr", "x"], "aes_ctr", cc.acvp("ACVP-AES-CTR", groups), "json", exp)

    # AES-GCM external IV: encryption with a 96-bit tag and decryption with a failing tag
    enc = first(f"{VEC}/ciphers/AES/GCM/gcmEncryptExtIV128.rsp", 2,
                lambda s, r: "Key" in r and r.get("PT") and r.get("AAD") and len(r["Tag"]) == 24)
    dec = first(f"{VEC}/ciphers/AES/GCM/gcmDecrypt128.rsp", 3, lambda s, r: "Key" in r and r.get("CT"))
    groups, exp = [], {"1": {}, "2": {}}
    g1 = {"tgId": 1, "testType": "AFT", "direction": "encrypt", "keyLen": 128, "ivLen": 96, "ivGen": "external",
          "ivGenMode": "8.2.1", "payloadLen": 0, "aadLen": 0, "tagLen": 96, "tests": []}
    for i, (_, r) in enumerate(enc, 1):
        g1["tests"].append({"tcId": i, "key": r["Key"], "iv": r["IV"], "aad": r["AAD"], "pt": r["PT"]})
        exp["1"][str(i)] = {"iv": r["IV"].upper(), "ct": r["CT"].upper(), "tag": r["Tag"].upper()}
    g2 = {"tgId": 2, "testType": "AFT", "direction": "decrypt", "keyLen": 128, "ivLen": 96, "payloadLen": 0,
          "aadLen": 0, "tagLen": 128, "tests": []}
    for i, (_, r) in enumerate(dec, 10):
        g2["tests"].append({"tcId": i, "key": r["Key"], "iv": r["IV"], "aad": r["AAD"], "ct": r["CT"], "tag": r["Tag"]})
        exp["2"][str(i)] = {"testPassed": False} if "FAIL" in r else {"pt": r["PT"].upper()}
    add(["aes", "gcmd", "x"], "aes_gcm", cc.acvp("ACVP-AES-GCM", [g1, g2]), "json", exp)

    # SHA2-256 and SHA2-512/256
    for alg, stem in (("SHA2-256", "SHA256"), ("SHA2-512/256", "SHA512_256")):
        recs = first(f"{VEC}/hashes/SHA2/{stem}ShortMsg.rsp", 3, lambda s, r: "Len" in r)
        tests, exp = [], {"1": {}}
        for i, (_, r) in enumerate(recs, 1):
            tests.append({"tcId": i, "msg": r["Msg"] if int(r["Len"]) else "", "len": int(r["Len"])})
            exp["1"][str(i)] = {"md": r["MD"].upper()}
        add(["sha"], "sha_" + stem.lower(), cc.acvp(alg, [{"tgId": 1, "testType": "AFT", "tests": tests}]), "json", exp)

    # HMAC-SHA2-256 from RFC 4231, with the truncated 128-bit case
    groups, exp = [], {}
    for tg, (_, r) in enumerate(first(f"{VEC}/HMAC/rfc-4231-sha256.txt", 5, lambda s, r: "Key" in r), 1):
        mac = r["MD"] if tg != 5 else r["MD"][:32]
        groups.append({"tgId": tg, "testType": "AFT", "keyLen": len(r["Key"]) * 4, "msgLen": len(r["Msg"]) * 4,
                       "macLen": len(mac) * 4, "tests": [{"tcId": tg, "key": r["Key"], "msg": r["Msg"]}]})
        exp[str(tg)] = {str(tg): {"mac": mac.upper()}}
    add(["hmac"], "hmac_sha256", cc.acvp("HMAC-SHA2-256", groups), "json", exp)

    # ctrDRBG, IKE KDFs: independent computation (the same kinds as the CAVP job)
    sub = cc.Job(outdir)
    cc.prep_drbg(sub)
    d = sub.expect[0]["data"]
    d["groups"] = d["groups"][:3]
    for g in d["groups"]:
        g["tests"] = g["tests"][:1]
    add(["drbg", "ctr"], "drbg_ctr", cc.acvp("ctrDRBG", d["groups"]), "drbg_ctr", d)
    sub = cc.Job(outdir)
    cc.prep_kdf(sub)
    for e, name, mode, tok in ((sub.expect[0], "kdf_ikev1", "ikev1", "ikev1dsa"), (sub.expect[1], "kdf_ikev2", "ikev2", "ikev2")):
        gs = e["data"]["groups"]
        for g in gs:
            g["tests"] = g["tests"][:1]
            for c in g["tests"]:
                for k in ("nResp", "gxy", "gir", "girNew"):
                    if k in c:
                        c[k] = c[k][:64]
            g["dhLength"], g["nRespLength"] = 256, 256
            if "derivedKeyingMaterialLength" in g:
                g["derivedKeyingMaterialLength"] = 1056 if g["tgId"] == 1 else 512
        add(["kdf", tok], name, cc.acvp("kdf-components", gs, mode=mode), e["kind"], e["data"])

    # RSA sigVer (one pass, one fail) and the signature primitive
    groups, exp = [], {}
    n = None
    tg = 0
    for sec, r in cc.rsp_blocks(f"{VEC}/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp"):
        if "n" in r:
            n = r["n"]
        if r.get("SHAAlg") != "SHA256" or sec != "mod = 1024" or tg >= 3:
            continue
        tg += 1
        groups.append({"tgId": tg, "modulo": 1024, "n": n, "e": r["e"], "hashAlg": "SHA2-256", "testType": "GDT",
                       "tests": [{"tcId": tg, "message": r["Msg"], "signature": r["S"]}]})
        exp[str(tg)] = {str(tg): {"testPassed": r["Result"].startswith("P")}}
    add(["rsa", "sigver"], "rsa_sigver", cc.acvp("RSA", groups, mode="sigVer"), "json", exp)
    nn = int(n, 16)
    dd = 0x10001
    prim = [{"tgId": 1, "modulo": 1024, "tests": [
        {"tcId": 1, "message": "0123456789abcdef", "n": n, "d": "%x" % dd},
        {"tcId": 2, "message": n, "n": n, "d": "%x" % dd}]}]
    s1 = pow(0x0123456789abcdef, dd, nn)
    exp = {"1": {"1": {"testPassed": True, "signature": ("%X" % s1).rjust(len("%X" % s1) + len("%X" % s1) % 2, "0")},
                 "2": {"testPassed": False}}}
    add(["rsa", "keypair"], "rsa_primitive", cc.acvp("RSA", prim, mode="signaturePrimitive"), "json", exp)

    # DSA g from given p and q
    pq = first(f"{VEC}/asymmetric/DSA/FIPS_186-3/PQGGen.rsp", 1, lambda s, r: "P" in r and "2048" in s and "256" in s)[0][1]
    p, q = int(pq["P"], 16), int(pq["Q"], 16)
    e = (p - 1) // q
    h = p - 2
    while pow(h, e, p) <= 1:
        h -= 1
    exp = {"1": {"1": {"g": "%x" % pow(h, e, p)}}}
    add(["dssvs", "pqg"], "dsa_pqg_g", cc.acvp("DSA", [{"tgId": 1, "gMode": "unverifiable", "l": 2048, "n": 256,
        "hashAlg": "SHA2-256", "tests": [{"tcId": 1, "p": pq["P"], "q": pq["Q"]}]}], mode="pqgGen"), "json", exp)

    # ECDSA sigVer and key validation
    recs = first(f"{VEC}/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp", 4, lambda s, r: s == "P-256,SHA-256" and "Msg" in r)
    tests = [{"tcId": i, "message": r["Msg"], "qx": r["Qx"], "qy": r["Qy"], "r": r["R"], "s": r["S"]} for i, (_, r) in enumerate(recs, 1)]
    exp = {"1": {str(i): {"testPassed": r["Result"].startswith("P")} for i, (_, r) in enumerate(recs, 1)}}
    add(["ecdsa", "sigver"], "ecdsa_sigver", cc.acvp("ECDSA", [{"tgId": 1, "curve": "P-256", "hashAlg": "SHA2-256", "tests": tests}], mode="sigVer"), "json", exp)
    recs = first(f"{VEC}/asymmetric/ECDSA/FIPS_186-3/PKV.rsp", 6, lambda s, r: s == "P-384" and "Qx" in r)
    tests = [{"tcId": i, "qx": r["Qx"], "qy": r["Qy"]} for i, (_, r) in enumerate(recs, 1)]
    exp = {"1": {str(i): {"testPassed": r["Result"].startswith("P")} for i, (_, r) in enumerate(recs, 1)}}
    add(["ecdsa", "pkv"], "ecdsa_pkv", cc.acvp("ECDSA", [{"tgId": 1, "curve": "P-384", "tests": tests}], mode="keyVer"), "json", exp)

    # KAS shared secret, validation cases
    sub = cc.Job(outdir)
    cc.prep_kas(sub)
    for e, name, tok, alg in ((sub.expect[0], "kas_ffc_ssc", ["dhvs"], "KAS-FFC-SSC"),
                              (sub.expect[1], "kas_ecc_ssc", ["ecdhvs"], "KAS-ECC-SSC")):
        doc = json.load(open(os.path.join(outdir, e["resp"].replace(".resp.", ".req."))))
        gs = doc[1]["testGroups"][:1]
        gs[0]["tests"] = gs[0]["tests"][:4]
        keep = {str(gs[0]["tgId"]): {str(c["tcId"]): e["data"][str(gs[0]["tgId"])][str(c["tcId"])] for c in gs[0]["tests"]}}
        add(tok, name, cc.acvp(alg, gs), "json", keep)

    # KAS with key derivation and tag, validation cases (exports only; tags from refimpl)
    from cryptography.hazmat.primitives.asymmetric import ec
    srv, iut = ec.derive_private_key(0x1234567 * 0x89abcdef, ec.SECP256R1()), ec.derive_private_key(0xfeedbeef12345, ec.SECP256R1())
    z = iut.exchange(ec.ECDH(), srv.public_key())
    nonce = bytes(range(16))
    oi = bytes(range(47))
    tag = refimpl.kas_tag("sha256", z, oi, 128, nonce, 16)
    sp, ip = srv.public_key().public_numbers(), iut.public_key().public_numbers()
    base = {"tcId": 1, "nonceNoKc": nonce.hex(), "ephemeralPublicServerX": "%064x" % sp.x, "ephemeralPublicServerY": "%064x" % sp.y,
            "ephemeralPrivateIut": "%064x" % iut.private_numbers().private_value, "ephemeralPublicIutX": "%064x" % ip.x,
            "ephemeralPublicIutY": "%064x" % ip.y, "oiLen": 376, "oi": oi.hex(), "tagIut": tag.hex()}
    bad = dict(base, tcId=2, tagIut=tag[:-1].hex() + "%02x" % (tag[-1] ^ 1))
    g = {"tgId": 1, "testType": "VAL", "parmSet": "ec", "scheme": "ephemeralUnified", "curve": "P-256", "kasRole": "initiator",
         "kasMode": "noKdfNoKc", "hashAlg": "SHA2-256", "keyLen": 128, "macLen": 128, "kdfType": "concatenation",
         "tests": [base, bad]}
    add(["kasecdh"], "kas_ecc_tag", cc.acvp("KAS-ECC", [g]), "json", {"1": {"1": {"testPassed": True}, "2": {"testPassed": False}}})

    job.save()
    with open(os.path.join(outdir, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
