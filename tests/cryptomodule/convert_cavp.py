#!/usr/bin/env python3
"""Turns NIST CAVP response files shipped by Debian's python3-cryptography-vectors into the
request formats the crypto module's runner reads (CAVS text requests and ACVP JSON vector
sets), writes a control file, and afterwards checks the module's answers against the files'
answers, or against an independent computation where the package has no answers.

  convert_cavp.py prepare FAMILY OUTDIR   -> OUTDIR/control.txt and the request files
  convert_cavp.py check FAMILY OUTDIR     -> exit status 0 when every answer matches
"""
import glob
import hashlib
import json
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refimpl  # noqa: E402

VEC = os.environ.get("KOVA_CAVP_DIR", "/usr/lib/python3/dist-packages/cryptography_vectors")
RNG = random.Random(1729)


def rsp_blocks(path):
    """Yields (section, dict) for every blank-line separated record of a .rsp file."""
    section, rec = "", {}
    order = []
    for raw in open(path, encoding="latin-1"):
        line = raw.strip()
        if line.startswith("#"):
            continue
        if line.startswith("["):
            if rec:
                yield section, rec
                rec = {}
            section = line.strip("[]")
            continue
        if not line:
            if rec:
                yield section, rec
                rec = {}
            continue
        if "=" in line:
            k, v = [x.strip() for x in line.split("=", 1)]
            rec[k] = v
        else:
            rec[line] = True
    if rec:
        yield section, rec


def acvp(algorithm, groups, mode=None, revision="1.0"):
    vs = {"vsId": 1, "algorithm": algorithm}
    if mode:
        vs["mode"] = mode
    vs["revision"] = revision
    vs["isSample"] = False
    vs["testGroups"] = groups
    return [{"acvVersion": "1.0"}, vs]


class Job:
    def __init__(self, outdir):
        self.outdir = outdir
        self.lines = []
        self.expect = []

    def write_json(self, name, doc):
        with open(os.path.join(self.outdir, name), "w") as f:
            json.dump(doc, f, indent=1)

    def run(self, tokens, req, resp, kind, data):
        self.lines.append(";".join(tokens + [os.path.join(self.outdir, req), os.path.join(self.outdir, resp)]))
        self.expect.append({"kind": kind, "resp": resp, "data": data})

    def save(self):
        with open(os.path.join(self.outdir, "control.txt"), "w") as f:
            f.write("# generated from CAVP vectors\n\n" + "\n".join(self.lines) + "\n")
        with open(os.path.join(self.outdir, "expect.json"), "w") as f:
            json.dump(self.expect, f)


# ---------------------------------------------------------------- text families
def text_request(src, dst, drop):
    """Copies a .rsp as a request, leaving out answer lines; returns the answers in order."""
    answers = []
    section = ""
    with open(dst, "w") as out:
        for raw in open(src, encoding="latin-1"):
            line = raw.rstrip("\r\n")
            if line.startswith("["):
                section = line
            key = line.split("=", 1)[0].strip()
            if drop(section, key, line):
                answers.append(line.split("=", 1)[1].strip().lower() if "=" in line else line.strip())
                continue
            out.write(line + "\n")
    return answers


def text_answers(path, keys):
    out = []
    for raw in open(path, encoding="latin-1"):
        line = raw.rstrip("\r\n")
        if "=" in line and line.split("=", 1)[0].strip() in keys:
            out.append(line.split("=", 1)[1].strip().lower())
    return out


def run_cbc_text(job, pattern, tool):
    """The CBC answer files matching `pattern` as text requests to `tool`'s MMT mode: each
    section's result (ciphertext when encrypting, plaintext when decrypting) is the answer."""
    for src in sorted(glob.glob(pattern)):
        name = os.path.basename(src)[:-4]
        ans = text_request(src, os.path.join(job.outdir, name + ".req.json"),
                           lambda s, k, l: (k == "CIPHERTEXT" and "ENCRYPT" in s) or (k == "PLAINTEXT" and "DECRYPT" in s))
        job.run([tool, "mmt", "x"], name + ".req.json", name + ".resp.json", "text",
                {"keys": ["CIPHERTEXT", "PLAINTEXT"], "answers": ans, "only_after": True})


def prep_tdes(job):
    run_cbc_text(job, f"{VEC}/ciphers/3DES/CBC/TCBC[!I]*.rsp", "tdea")
    # Monte Carlo: independent computation
    groups = []
    # each group is four million block operations in the reference; the full set on request
    mct = [(True, 1), (False, 2), (True, 2)] if os.environ.get("KOVA_CAVP_FULL") else [(True, 1)]
    for tg, (enc, ko) in enumerate(mct, 1):
        k1, k2 = RNG.randbytes(8), RNG.randbytes(8)
        k3 = RNG.randbytes(8) if ko == 1 else k1
        groups.append({"tgId": tg, "testType": "MCT", "direction": "encrypt" if enc else "decrypt", "keyingOption": ko,
                       "tests": [{"tcId": tg, "key1": k1.hex(), "key2": k2.hex(), "key3": k3.hex(),
                                  "iv": RNG.randbytes(8).hex(), ("pt" if enc else "ct"): RNG.randbytes(8).hex()}]})
    job.write_json("tdes_mct.req.json", acvp("ACVP-TDES-CBC", groups))
    job.run(["tdea", "mct", "x"], "tdes_mct.req.json", "tdes_mct.resp.json", "tdes_mct", {"groups": groups})


def prep_aes(job):
    run_cbc_text(job, f"{VEC}/ciphers/AES/CBC/*.rsp", "aes")
    # CTR (RFC 3686 file) as ACVP
    groups, expect = [], {}
    tg = 0
    for src in sorted(glob.glob(f"{VEC}/ciphers/AES/CTR/aes-*-ctr.txt")):
        for _, r in rsp_blocks(src):
            if "KEY" not in r:
                continue
            tg += 1
            for enc in (True, False):
                gid = tg * 2 - (1 if enc else 0)
                case = {"tcId": gid, "key": r["KEY"], "iv": r["IV"]}
                case["pt" if enc else "ct"] = r["PLAINTEXT"] if enc else r["CIPHERTEXT"]
                groups.append({"tgId": gid, "testType": "AFT", "direction": "encrypt" if enc else "decrypt",
                               "keyLen": len(r["KEY"]) * 4, "tests": [case]})
                expect[str(gid)] = {str(gid): {("ct" if enc else "pt"): (r["CIPHERTEXT"] if enc else r["PLAINTEXT"]).upper()}}
    job.write_json("ctr.req.json", acvp("ACVP-AES-CTR", groups))
    job.run(["aes", "ctr", "x"], "ctr.req.json", "ctr.resp.json", "json", expect)
    # GCM (external IV) as ACVP
    groups, expect = [], {}
    tg = tc = 0
    for src in sorted(glob.glob(f"{VEC}/ciphers/AES/GCM/gcm*.rsp")):
        enc = "Encrypt" in src
        cur = None
        for sec, r in rsp_blocks(src):
            if "Key" not in r:
                continue
            if cur is None or cur["_sec"] != sec:
                tg += 1
                cur = {"_sec": sec, "tgId": tg, "testType": "AFT", "direction": "encrypt" if enc else "decrypt",
                       "keyLen": len(r["Key"]) * 4, "ivLen": len(r["IV"]) * 4, "ivGen": "external",
                       "ivGenMode": "8.2.1", "payloadLen": len(r.get("PT", "") or "") * 4,
                       "aadLen": len(r["AAD"]) * 4, "tagLen": len(r["Tag"]) * 4, "tests": []}
                groups.append(cur)
                expect[str(tg)] = {}
            if len(cur["tests"]) >= 4:
                continue
            tc += 1
            case = {"tcId": tc, "key": r["Key"], "iv": r["IV"], "aad": r["AAD"]}
            if enc:
                case["pt"] = r["PT"]
                expect[str(tg)][str(tc)] = {"ct": r["CT"].upper(), "tag": r["Tag"].upper()}
            else:
                case["ct"], case["tag"] = r["CT"], r["Tag"]
                expect[str(tg)][str(tc)] = {"testPassed": False} if "FAIL" in r else {"pt": r["PT"].upper()}
            cur["tests"].append(case)
    for g in groups:
        del g["_sec"]
    job.write_json("gcm.req.json", acvp("ACVP-AES-GCM", groups))
    job.run(["aes", "gcme", "x"], "gcm.req.json", "gcm.resp.json", "json", expect)
    # CCM
    for src in sorted(glob.glob(f"{VEC}/ciphers/AES/CCM/*.rsp")):
        name = os.path.basename(src)[:-4]
        dvpt = name.startswith("DVPT")
        if dvpt:
            ans = text_request(src, os.path.join(job.outdir, name + ".req.json"),
                               lambda s, k, l: k in ("Result", "Payload"))
            job.run(["aes", "ccm"], name + ".req.json", name + ".resp.json", "text",
                    {"keys": ["Result", "Payload"], "answers": ans})
        else:
            ans = text_request(src, os.path.join(job.outdir, name + ".req.json"), lambda s, k, l: k == "CT")
            job.run(["aes", "ccm"], name + ".req.json", name + ".resp.json", "text", {"keys": ["CT"], "answers": ans})
    # CBC Monte Carlo: independent computation
    groups = []
    for tg, (enc, kl) in enumerate([(True, 16), (False, 24), (True, 32), (False, 16)], 1):
        groups.append({"tgId": tg, "testType": "MCT", "direction": "encrypt" if enc else "decrypt", "keyLen": kl * 8,
                       "tests": [{"tcId": tg, "key": RNG.randbytes(kl).hex(), "iv": RNG.randbytes(16).hex(),
                                  ("pt" if enc else "ct"): RNG.randbytes(16).hex()}]})
    job.write_json("aes_mct.req.json", acvp("ACVP-AES-CBC", groups))
    job.run(["aes", "mct", "x"], "aes_mct.req.json", "aes_mct.resp.json", "aes_mct", {"groups": groups})


SHA_FILES = {"SHA1": "SHA-1", "SHA224": "SHA2-224", "SHA256": "SHA2-256", "SHA384": "SHA2-384",
             "SHA512": "SHA2-512", "SHA512_224": "SHA2-512/224", "SHA512_256": "SHA2-512/256"}
PYHASH = {"SHA-1": "sha1", "SHA2-224": "sha224", "SHA2-256": "sha256", "SHA2-384": "sha384",
          "SHA2-512": "sha512", "SHA2-512/224": "sha512_224", "SHA2-512/256": "sha512_256"}


def prep_sha(job):
    for stem, alg in SHA_FILES.items():
        sub = "SHA1" if stem == "SHA1" else "SHA2"
        cases, expect = [], {"1": {}}
        tc = 0
        for kind in ("ShortMsg", "LongMsg"):
            for _, r in rsp_blocks(f"{VEC}/hashes/{sub}/{stem}{kind}.rsp"):
                if "Len" not in r:
                    continue
                tc += 1
                cases.append({"tcId": tc, "msg": r["Msg"] if int(r["Len"]) else "", "len": int(r["Len"])})
                expect["1"][str(tc)] = {"md": r["MD"].upper()}
        seed = next(r["Seed"] for _, r in rsp_blocks(f"{VEC}/hashes/{sub}/{stem}Monte.rsp") if "Seed" in r)
        groups = [{"tgId": 1, "testType": "AFT", "tests": cases},
                  {"tgId": 2, "testType": "MCT", "tests": [{"tcId": tc + 1, "msg": seed, "len": len(seed) * 4}]}]
        name = stem.lower()
        job.write_json(name + ".req.json", acvp(alg, groups))
        job.run(["sha"], name + ".req.json", name + ".resp.json", "sha", {"expect": expect, "alg": alg, "seed": seed,
                                                                         "mct_tg": "2", "mct_tc": str(tc + 1)})


def prep_hmac(job):
    for stem, alg in (("sha1", "HMAC-SHA-1"), ("sha256", "HMAC-SHA2-256"), ("sha384", "HMAC-SHA2-384"), ("sha512", "HMAC-SHA2-512")):
        src = glob.glob(f"{VEC}/HMAC/rfc-*-{stem}.txt")[0]
        groups, expect = [], {}
        tg = 0
        for _, r in rsp_blocks(src):
            if "Key" not in r:
                continue
            tg += 1
            key, msg, md = r["Key"], r["Msg"], r["MD"]
            groups.append({"tgId": tg, "testType": "AFT", "keyLen": len(key) * 4, "msgLen": len(msg) * 4,
                           "macLen": len(md) * 4, "tests": [{"tcId": tg, "key": key, "msg": msg}]})
            expect[str(tg)] = {str(tg): {"mac": md.upper()}}
        job.write_json(stem + ".req.json", acvp(alg, groups))
        job.run(["hmac"], stem + ".req.json", stem + ".resp.json", "json", expect)


def prep_rsa(job):
    groups, expect = [], {}
    tg = 0
    n = e = None
    for sec, r in rsp_blocks(f"{VEC}/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp"):
        if "n" in r:
            n = r["n"]
        if "SHAAlg" not in r or r["SHAAlg"] == "SHA224":
            continue
        mod = int(sec.split("=")[1])
        if mod > 4096:
            continue
        tg += 1
        alg = {"SHA1": "SHA-1", "SHA256": "SHA2-256", "SHA384": "SHA2-384", "SHA512": "SHA2-512"}[r["SHAAlg"]]
        groups.append({"tgId": tg, "modulo": mod, "n": n, "e": r["e"], "hashAlg": alg, "testType": "GDT",
                       "tests": [{"tcId": tg, "message": r["Msg"], "signature": r["S"]}]})
        expect[str(tg)] = {str(tg): {"testPassed": r["Result"].startswith("P")}}
    job.write_json("sigver.req.json", acvp("RSA", groups, mode="sigVer"))
    job.run(["rsa", "sigver"], "sigver.req.json", "sigver.resp.json", "json", expect)
    # signature generation: checked by verifying with the group's key
    groups = [{"tgId": 1, "modulo": 2048, "hashAlg": "SHA2-256", "testType": "GDT",
               "tests": [{"tcId": i, "message": RNG.randbytes(40).hex()} for i in (1, 2)]},
              {"tgId": 2, "modulo": 3072, "hashAlg": "SHA2-512", "testType": "GDT",
               "tests": [{"tcId": 3, "message": RNG.randbytes(7).hex()}]}]
    job.write_json("siggen.req.json", acvp("RSA", groups, mode="sigGen"))
    job.run(["rsa", "siggen"], "siggen.req.json", "siggen.resp.json", "rsa_siggen", {"groups": groups})
    # signature primitive, keyGen GDT and the prime derivation: independent checks
    from cryptography.hazmat.primitives.asymmetric import rsa as prsa
    k = prsa.generate_private_key(65537, 2048).private_numbers()
    nn, dd = k.public_numbers.n, k.d
    prim = [{"tgId": 1, "modulo": 2048, "tests": [
        {"tcId": 1, "message": "%x" % RNG.randrange(nn), "n": "%x" % nn, "d": "%x" % dd},
        {"tcId": 2, "message": "%x" % nn, "n": "%x" % nn, "d": "%x" % dd},
        {"tcId": 3, "message": "01", "n": "%x" % nn, "d": "%x" % dd}]}]
    job.write_json("sp.req.json", acvp("RSA", prim, mode="signaturePrimitive"))
    job.run(["rsa", "keypair"], "sp.req.json", "sp.resp.json", "rsa_sp", {"groups": prim})
    kg = [{"tgId": 1, "modulo": 2048, "primeTest": "tblC2", "testType": "GDT", "tests": [{"tcId": 1}]},
          {"tgId": 2, "modulo": 2048, "primeTest": "tblC2", "testType": "AFT", "tests": [rsa_aux_case(2)]}]
    job.write_json("keygen.req.json", acvp("RSA", kg, mode="keyGen"))
    job.run(["rsa", "keypair"], "keygen.req.json", "keygen.resp.json", "rsa_keygen", {"groups": kg})


def rsa_aux_case(tc):
    half = 1024
    lo = int((2 ** 0.5) * 2 ** (half - 1)) + 1
    return {"tcId": tc, "e": "010001", "bitlens": [141, 139, 144, 141],
            "xP": "%x" % RNG.randrange(lo, 2 ** half), "xQ": "%x" % RNG.randrange(lo, 2 ** half),
            "xP1": "%x" % (RNG.getrandbits(141) | 1 << 140), "xP2": "%x" % (RNG.getrandbits(139) | 1 << 138),
            "xQ1": "%x" % (RNG.getrandbits(144) | 1 << 143), "xQ2": "%x" % (RNG.getrandbits(141) | 1 << 140)}


CURVES = {"P-256": 32, "P-384": 48}
ECHASH = {"SHA-1": "SHA-1", "SHA-224": "SHA2-224", "SHA-256": "SHA2-256", "SHA-384": "SHA2-384", "SHA-512": "SHA2-512"}


def prep_ecdsa(job):
    groups, expect = [], {}
    tg = tc = 0
    cur = None
    for sec, r in rsp_blocks(f"{VEC}/asymmetric/ECDSA/FIPS_186-3/SigVer.rsp"):
        curve, _, h = sec.partition(",")
        if curve not in CURVES or "Msg" not in r:
            continue
        if cur is None or cur["_sec"] != sec:
            tg += 1
            cur = {"_sec": sec, "tgId": tg, "curve": curve, "hashAlg": ECHASH[h], "tests": []}
            groups.append(cur)
            expect[str(tg)] = {}
        tc += 1
        cur["tests"].append({"tcId": tc, "message": r["Msg"], "qx": r["Qx"], "qy": r["Qy"], "r": r["R"], "s": r["S"]})
        expect[str(tg)][str(tc)] = {"testPassed": r["Result"].startswith("P")}
    for g in groups:
        del g["_sec"]
    job.write_json("sigver.req.json", acvp("ECDSA", groups, mode="sigVer"))
    job.run(["ecdsa", "sigver"], "sigver.req.json", "sigver.resp.json", "json", expect)
    groups, expect = [], {}
    tg = tc = 0
    for sec, r in rsp_blocks(f"{VEC}/asymmetric/ECDSA/FIPS_186-3/PKV.rsp"):
        if sec not in CURVES or "Qx" not in r:
            continue
        if not groups or groups[-1]["curve"] != sec:
            tg += 1
            groups.append({"tgId": tg, "curve": sec, "tests": []})
            expect[str(tg)] = {}
        tc += 1
        groups[-1]["tests"].append({"tcId": tc, "qx": r["Qx"], "qy": r["Qy"]})
        expect[str(tg)][str(tc)] = {"testPassed": r["Result"].startswith("P")}
    job.write_json("pkv.req.json", acvp("ECDSA", groups, mode="keyVer"))
    job.run(["ecdsa", "pkv"], "pkv.req.json", "pkv.resp.json", "json", expect)
    kp = [{"tgId": 1, "curve": "P-256", "tests": [{"tcId": 1}, {"tcId": 2}]}, {"tgId": 2, "curve": "P-384", "tests": [{"tcId": 3}]}]
    job.write_json("keypair.req.json", acvp("ECDSA", kp, mode="keyGen"))
    job.run(["ecdsa", "keypair"], "keypair.req.json", "keypair.resp.json", "ecdsa_keypair", {"groups": kp})
    sg = [{"tgId": 1, "curve": "P-256", "hashAlg": "SHA2-256", "tests": [{"tcId": 1, "message": RNG.randbytes(33).hex()}]},
          {"tgId": 2, "curve": "P-384", "hashAlg": "SHA2-512/256", "tests": [{"tcId": 2, "message": ""}]}]
    job.write_json("siggen.req.json", acvp("ECDSA", sg, mode="sigGen"))
    job.run(["ecdsa", "siggen"], "siggen.req.json", "siggen.resp.json", "ecdsa_siggen", {"groups": sg})


def prep_dsa(job):
    pq = [{"tgId": 1, "pqMode": "probable", "l": 2048, "n": 256, "hashAlg": "SHA2-256", "tests": [{"tcId": 1}]}]
    p, q = None, None
    for sec, r in rsp_blocks(f"{VEC}/asymmetric/DSA/FIPS_186-3/PQGGen.rsp"):
        if "P" in r and "Q" in r and "2048" in sec and "256" in sec:
            p, q = r["P"], r["Q"]
            break
    g = [{"tgId": 2, "gMode": "unverifiable", "l": 2048, "n": 256, "hashAlg": "SHA2-256",
          "tests": [{"tcId": 2, "p": p, "q": q}]}]
    job.write_json("pqg.req.json", acvp("DSA", pq + g, mode="pqgGen"))
    job.run(["dssvs", "pqg"], "pqg.req.json", "pqg.resp.json", "dsa_pqg", {"groups": pq + g})
    kp = [{"tgId": 1, "l": 2048, "n": 256, "tests": [{"tcId": 1}, {"tcId": 2}]}]
    job.write_json("keypair.req.json", acvp("DSA", kp, mode="keyGen"))
    job.run(["dssvs", "keypair", "-exout"], "keypair.req.json", "keypair.resp.json", "dsa_keypair", {"groups": kp})


def prep_kas(job):
    # finite field, shared secret, validation cases from the ZZ-only files
    groups, expect = [], {}
    tg = tc = 0
    for role in ("init", "resp"):
        src = f"{VEC}/asymmetric/DH/KASValidityTest_FFCStatic_NOKC_ZZOnly_{role}.fax"
        cur = None
        for sec, r in rsp_blocks(src):
            if "P" in r:
                params = r
                continue
            if "CAVSHashZZ" not in r:
                continue
            if cur is None or cur["_sec"] != (role, sec):
                tg += 1
                h = {"SHA1": "SHA-1", "SHA224": "SHA2-224", "SHA256": "SHA2-256"}[sec.split("-")[1].strip()]
                cur = {"_sec": (role, sec), "tgId": tg, "scheme": "dhStatic", "domainParameterGenerationMode": "FC",
                       "p": params["P"], "q": params["Q"], "g": params["G"], "testType": "VAL",
                       "kasRole": "initiator" if role == "init" else "responder", "hashFunctionZ": h, "tests": []}
                groups.append(cur)
                expect[str(tg)] = {}
            tc += 1
            cur["tests"].append({"tcId": tc, "ephemeralPublicServer": r["YstatCAVS"], "ephemeralPrivateIut": r["XstatIUT"],
                                 "ephemeralPublicIut": r["YstatIUT"], "hashZ": r["CAVSHashZZ"].upper()})
            expect[str(tg)][str(tc)] = {"testPassed": r["Result"].startswith("P")}
    for g in groups:
        del g["_sec"]
    job.write_json("ffc.req.json", acvp("KAS-FFC-SSC", groups))
    job.run(["dhvs"], "ffc.req.json", "ffc.resp.json", "kas_val", expect)
    groups, expect = [], {}
    tg = tc = 0
    for role in ("init", "resp"):
        src = f"{VEC}/asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_{role}.fax"
        cur = None
        for sec, r in rsp_blocks(src):
            if "CAVSHashZZ" not in r:
                continue
            ps, _, h = sec.partition(" - ")
            curve = {"EC": "P-256", "ED": "P-384"}.get(ps)
            if not curve:
                continue
            if cur is None or cur["_sec"] != (role, sec):
                tg += 1
                cur = {"_sec": (role, sec), "tgId": tg, "testType": "VAL", "scheme": "staticUnified",
                       "domainParameterGenerationMode": curve, "kasRole": "initiator" if role == "init" else "responder",
                       "hashFunctionZ": {"SHA256": "SHA2-256", "SHA384": "SHA2-384"}[h.strip()], "tests": []}
                groups.append(cur)
                expect[str(tg)] = {}
            tc += 1
            cur["tests"].append({"tcId": tc, "ephemeralPublicServerX": r["QsCAVSx"], "ephemeralPublicServerY": r["QsCAVSy"],
                                 "ephemeralPrivateIut": r["dsIUT"], "ephemeralPublicIutX": r["QsIUTx"],
                                 "ephemeralPublicIutY": r["QsIUTy"], "hashZ": r["CAVSHashZZ"].upper()})
            expect[str(tg)][str(tc)] = {"testPassed": r["Result"].startswith("P")}
    for g in groups:
        del g["_sec"]
    job.write_json("ecc.req.json", acvp("KAS-ECC-SSC", groups))
    job.run(["ecdhvs"], "ecc.req.json", "ecc.resp.json", "kas_val", expect)
    # AFT with the extended output: the server side recomputes Z from the module's public value
    from cryptography.hazmat.primitives.asymmetric import ec
    srv = ec.generate_private_key(ec.SECP256R1())
    pn = srv.public_key().public_numbers()
    aft = [{"tgId": 1, "testType": "AFT", "scheme": "ephemeralUnified", "domainParameterGenerationMode": "P-256",
            "kasRole": "initiator", "hashFunctionZ": "SHA2-256",
            "tests": [{"tcId": 1, "ephemeralPublicServerX": "%064x" % pn.x, "ephemeralPublicServerY": "%064x" % pn.y}]}]
    job.write_json("ecc_aft.req.json", acvp("KAS-ECC-SSC", aft))
    d = srv.private_numbers().private_value
    job.run(["ecdhvs", "-exout"], "ecc_aft.req.json", "ecc_aft.resp.json", "kas_ecc_aft", {"d": "%x" % d})


def prep_drbg(job):
    groups = []
    tc = 0
    cases = [("AES-128", 16, 16, False, True, False), ("AES-256", 32, 16, True, False, False),
             ("3KeyTDEA", 21, 8, False, True, False), ("AES-192", 24, 16, False, False, False),
             ("AES-128", 16, 16, False, True, True), ("AES-256", 32, 16, True, False, True)]
    for tg, (mode, kl, bl, pr, rs, df) in enumerate(cases, 1):
        seedlen = kl + bl
        elen = 32 if df else seedlen  # with the derivation function any entropy length works
        tests = []
        for _ in range(2):
            tc += 1
            other = []
            if rs and not pr:
                other.append({"intendedUse": "reSeed", "additionalInput": RNG.randbytes(seedlen).hex(),
                              "entropyInput": RNG.randbytes(elen).hex()})
            for _ in range(2):
                other.append({"intendedUse": "generate", "additionalInput": RNG.randbytes(seedlen).hex(),
                              "entropyInput": RNG.randbytes(elen).hex() if pr else ""})
            tests.append({"tcId": tc, "entropyInput": RNG.randbytes(elen).hex(),
                          "nonce": RNG.randbytes(16).hex() if df else "",
                          "persoString": RNG.randbytes(seedlen).hex(), "otherInput": other})
        groups.append({"tgId": tg, "testType": "AFT", "derFunc": df, "reSeed": rs, "predResistance": pr,
                       "entropyInputLen": elen * 8, "nonceLen": 128 if df else 0, "persoStringLen": seedlen * 8,
                       "additionalInputLen": seedlen * 8, "returnedBitsLen": 512 if bl == 16 else 256, "mode": mode,
                       "tests": tests})
    job.write_json("ctr.req.json", acvp("ctrDRBG", groups))
    job.run(["drbg", "ctr"], "ctr.req.json", "ctr.resp.json", "drbg_ctr", {"groups": groups})


def prep_rng(job):
    lines = ["# FIPS 186-2 general-purpose generator", "", "[Xchange - SHA1]", ""]
    cases = []
    for i, b in enumerate((160, 168, 256, 512)):
        xkey, xseed = RNG.randbytes(b // 8), RNG.randbytes(b // 8)
        cases.append((b, xkey.hex(), xseed.hex()))
        lines += [f"COUNT = {i}", f"b = {b}", f"XKey = {xkey.hex()}", f"XSeed = {xseed.hex()}", ""]
    with open(os.path.join(job.outdir, "vst.req.json"), "w") as f:
        f.write("\n".join(lines) + "\n")
    job.run(["rng", "vst"], "vst.req.json", "vst.resp.json", "rng", {"cases": cases, "calls": 1, "buf": 128})
    with open(os.path.join(job.outdir, "mct.req.json"), "w") as f:
        f.write("\n".join(lines[:4] + lines[4:9]) + "\n")
    job.run(["rng", "mct"], "mct.req.json", "mct.resp.json", "rng", {"cases": cases[:1], "calls": 10000, "buf": 64})


def prep_kdf(job):
    groups = []
    tc = 0
    for tg, (h, am) in enumerate([("SHA-1", "dsa"), ("SHA2-256", "psk"), ("SHA2-384", "pke"), ("SHA2-512", "psk")], 1):
        g = {"tgId": tg, "hashAlg": h, "authenticationMethod": am, "dhLength": 2048, "nInitLength": 100,
             "nRespLength": 2048, "testType": "AFT", "tests": []}
        if am == "psk":
            g["preSharedKeyLength"] = 264
        for _ in range(2):
            tc += 1
            c = {"tcId": tc, "ckyInit": RNG.randbytes(8).hex(), "ckyResp": RNG.randbytes(8).hex(),
                 "nInit": RNG.randbytes(13).hex(), "nResp": RNG.randbytes(256).hex(), "gxy": RNG.randbytes(256).hex()}
            if am == "psk":
                c["preSharedKey"] = RNG.randbytes(33).hex()
            g["tests"].append(c)
        groups.append(g)
    job.write_json("ikev1.req.json", acvp("kdf-components", groups, mode="ikev1"))
    job.run(["kdf", "ikev1dsa"], "ikev1.req.json", "ikev1.resp.json", "ikev1", {"groups": groups})
    groups = []
    for tg, h in enumerate(["SHA-1", "SHA2-256", "SHA2-384", "SHA2-512"], 1):
        g = {"tgId": tg, "hashAlg": h, "dhLength": 2048, "nInitLength": 64, "nRespLength": 2048,
             "derivedKeyingMaterialLength": 1056 if tg == 1 else 2048, "testType": "AFT", "tests": []}
        tc += 1
        g["tests"].append({"tcId": tc, "nInit": RNG.randbytes(8).hex(), "nResp": RNG.randbytes(256).hex(),
                           "gir": RNG.randbytes(256).hex(), "girNew": RNG.randbytes(256).hex(),
                           "spiInit": RNG.randbytes(8).hex(), "spiResp": RNG.randbytes(8).hex()})
        groups.append(g)
    job.write_json("ikev2.req.json", acvp("kdf-components", groups, mode="ikev2"))
    job.run(["kdf", "ikev2"], "ikev2.req.json", "ikev2.resp.json", "ikev2", {"groups": groups})


FAMILIES = {"tdes": prep_tdes, "aes": prep_aes, "sha": prep_sha, "hmac": prep_hmac, "rsa": prep_rsa,
            "ecdsa": prep_ecdsa, "dsa": prep_dsa, "kas": prep_kas, "drbg": prep_drbg, "rng": prep_rng, "kdf": prep_kdf}


# ---------------------------------------------------------------- checks
class Checker:
    def __init__(self, outdir):
        self.outdir = outdir
        self.errors = []

    def fail(self, msg):
        if len(self.errors) < 20:
            print("MISMATCH:", msg)
        self.errors.append(msg)

    def eq(self, what, got, want):
        if got != want:
            self.fail(f"{what}: got {got!r}, want {want!r}")

    def load(self, resp):
        path = os.path.join(self.outdir, resp)
        with open(path) as f:
            text = f.read()
        if not text.strip():
            self.fail(f"{resp}: empty response")
            return None
        return text

    def cases(self, resp):
        text = self.load(resp)
        if text is None:
            return None, None
        doc = json.loads(text)
        out = {}
        for g in doc[1]["testGroups"]:
            out[str(g["tgId"])] = {"_group": g}
            for c in g["tests"]:
                if "tcId" in c:
                    out[str(g["tgId"])][str(c["tcId"])] = c
        return doc, out


def text_results(path, keys):
    section, out = "", []
    for raw in open(path, encoding="latin-1"):
        line = raw.rstrip("\r\n")
        if line.startswith("["):
            section = line
        if "=" not in line:
            continue
        k, v = [x.strip() for x in line.split("=", 1)]
        if keys == "cipher":
            if (k == "CIPHERTEXT" and "ENCRYPT" in section) or (k == "PLAINTEXT" and "DECRYPT" in section):
                out.append(v.lower())
        elif k in keys:
            out.append(v.lower())
    return out


def norm(v):
    v = v.lower().split(" ")[0]
    return "" if v == "00" else v


def check(family, outdir):
    ck = Checker(outdir)
    expect = json.load(open(os.path.join(outdir, "expect.json")))
    for e in expect:
        kind, resp, data = e["kind"], e["resp"], e["data"]
        path = os.path.join(outdir, resp)
        if kind == "text":
            if ck.load(resp) is None:
                continue
            keys = "cipher" if data.get("only_after") else data["keys"]
            got = [norm(x) for x in text_results(path, keys)]
            want = [norm(x) for x in data["answers"]]
            ck.eq(f"{resp} answer count", len(got), len(want))
            for i, (a, b) in enumerate(zip(got, want)):
                ck.eq(f"{resp} answer {i}", a, b)
            continue
        doc, cs = ck.cases(resp)
        if cs is None:
            continue
        if kind in ("json", "kas_val"):
            for tg, tcs in data.items():
                for tc, fields in tcs.items():
                    case = cs.get(tg, {}).get(tc)
                    if case is None:
                        ck.fail(f"{resp} tg {tg} tc {tc} missing")
                        continue
                    for k, v in fields.items():
                        ck.eq(f"{resp} tg {tg} tc {tc} {k}", case.get(k), v)
        elif kind == "tdes_mct":
            for g in data["groups"]:
                c = g["tests"][0]
                enc = g["direction"] == "encrypt"
                ref = refimpl.tdes_mct(enc, [bytes.fromhex(c[k]) for k in ("key1", "key2", "key3")],
                                       bytes.fromhex(c["iv"]), bytes.fromhex(c["pt" if enc else "ct"]),
                                       3 if g["keyingOption"] == 1 else 2)
                res = cs[str(g["tgId"])][str(c["tcId"])]["resultsArray"]
                ck.eq(f"tdes mct {g['tgId']} count", len(res), 400)
                for i, (r, w) in enumerate(zip(res, ref)):
                    for k, wk in (("key1", "key1"), ("key2", "key2"), ("key3", "key3"), ("iv", "iv"),
                                  ("pt" if enc else "ct", "in"), ("ct" if enc else "pt", "out")):
                        ck.eq(f"tdes mct {g['tgId']}[{i}] {k}", r.get(k), w[wk].hex().upper())
        elif kind == "aes_mct":
            for g in data["groups"]:
                c = g["tests"][0]
                enc = g["direction"] == "encrypt"
                ref = refimpl.aes_mct(enc, bytes.fromhex(c["key"]), bytes.fromhex(c["iv"]),
                                      bytes.fromhex(c["pt" if enc else "ct"]))
                res = cs[str(g["tgId"])][str(c["tcId"])]["resultsArray"]
                ck.eq(f"aes mct {g['tgId']} count", len(res), 100)
                for i, (r, w) in enumerate(zip(res, ref)):
                    for k, wk in (("key", "key"), ("iv", "iv"), ("pt" if enc else "ct", "in"), ("ct" if enc else "pt", "out")):
                        ck.eq(f"aes mct {g['tgId']}[{i}] {k}", r.get(k), w[wk].hex().upper())
        elif kind == "sha":
            for tc, fields in data["expect"]["1"].items():
                ck.eq(f"{resp} tc {tc}", cs["1"].get(tc, {}).get("md"), fields["md"])
            stem = [k for k, v in SHA_FILES.items() if v == data["alg"]][0]
            sub = "SHA1" if stem == "SHA1" else "SHA2"
            want = [r["MD"].upper() for _, r in rsp_blocks(f"{VEC}/hashes/{sub}/{stem}Monte.rsp") if "MD" in r]
            got = [o["md"] for o in cs[data["mct_tg"]][data["mct_tc"]]["resultsArray"]]
            ck.eq(f"{resp} monte carlo", got, want)
        elif kind == "rsa_siggen":
            from cryptography.hazmat.primitives.asymmetric import rsa as prsa, padding
            from cryptography.hazmat.primitives import hashes
            for g in data["groups"]:
                og = cs[str(g["tgId"])]["_group"]
                pub = prsa.RSAPublicNumbers(int(og["e"], 16), int(og["n"], 16)).public_key()
                ck.eq("rsa e", og["e"], "010001")
                h = {"SHA2-256": hashes.SHA256(), "SHA2-512": hashes.SHA512()}[g["hashAlg"]]
                for c in g["tests"]:
                    sig = cs[str(g["tgId"])][str(c["tcId"])]["signature"]
                    ck.eq("rsa signature length", len(sig), g["modulo"] // 4)
                    try:
                        pub.verify(bytes.fromhex(sig), bytes.fromhex(c["message"]), padding.PKCS1v15(), h)
                    except Exception:
                        ck.fail(f"rsa siggen tc {c['tcId']} does not verify")
        elif kind == "rsa_sp":
            t = data["groups"][0]["tests"]
            m, n, d = (int(t[0][k], 16) for k in ("message", "n", "d"))
            ck.eq("sp tc1", cs["1"]["1"].get("signature"), "%X" % pow(m, d, n) if len("%X" % pow(m, d, n)) % 2 == 0 else "0%X" % pow(m, d, n))
            ck.eq("sp tc2", (cs["1"]["2"].get("testPassed"), "signature" in cs["1"]["2"]), (False, False))
            ck.eq("sp tc3", cs["1"]["3"].get("signature"), "01")
        elif kind == "rsa_keygen":
            c1 = cs["1"]["1"]
            p, q, n, e, d = (int(c1[k], 16) for k in ("p", "q", "n", "e", "d"))
            lcm = (p - 1) * (q - 1) // __import__("math").gcd(p - 1, q - 1)
            ck.eq("keygen gdt", (p * q == n, e, (e * d) % lcm, n.bit_length()), (True, 65537, 1, 2048))
            c2, src = cs["2"]["2"], data["groups"][1]["tests"][0]
            p, q, n, d = (int(c2[k], 16) for k in ("p", "q", "n", "d"))
            def nextprime(x):
                x |= 1
                while not is_prime(x):
                    x += 2
                return x
            p1, p2 = nextprime(int(src["xP1"], 16)), nextprime(int(src["xP2"], 16))
            q1, q2 = nextprime(int(src["xQ1"], 16)), nextprime(int(src["xQ2"], 16))
            lcm = (p - 1) * (q - 1) // __import__("math").gcd(p - 1, q - 1)
            ck.eq("keygen aux", (is_prime(p), is_prime(q), (p - 1) % p1, (p + 1) % p2, (q - 1) % q1, (q + 1) % q2,
                                 p >= int(src["xP"], 16), n == p * q, (65537 * d) % lcm, c2["xP"], c2["bitlens"]),
                  (True, True, 0, 0, 0, 0, True, True, 1, src["xP"], src["bitlens"]))
        elif kind == "ecdsa_keypair":
            from cryptography.hazmat.primitives.asymmetric import ec
            for g in data["groups"]:
                n = CURVES[g["curve"]]
                curve = ec.SECP256R1() if n == 32 else ec.SECP384R1()
                seen = set()
                for c in g["tests"]:
                    oc = cs[str(g["tgId"])][str(c["tcId"])]
                    k = ec.derive_private_key(int(oc["d"], 16), curve).public_key().public_numbers()
                    ck.eq("ecdsa keypair", (oc["qx"], oc["qy"]), ("%0*x" % (2 * n, k.x), "%0*x" % (2 * n, k.y)))
                    seen.add(oc["d"])
                ck.eq("distinct keys", len(seen), len(g["tests"]))
        elif kind == "ecdsa_siggen":
            from cryptography.hazmat.primitives.asymmetric import ec, utils
            from cryptography.hazmat.primitives import hashes
            for g in data["groups"]:
                og = cs[str(g["tgId"])]["_group"]
                curve = ec.SECP256R1() if g["curve"] == "P-256" else ec.SECP384R1()
                pub = ec.EllipticCurvePublicNumbers(int(og["qx"], 16), int(og["qy"], 16), curve).public_key()
                hname = PYHASH[g["hashAlg"]]
                halg = {"sha256": hashes.SHA256(), "sha512_256": hashes.SHA512_256()}[hname]
                for c in g["tests"]:
                    oc = cs[str(g["tgId"])][str(c["tcId"])]
                    dg = hashlib.new(hname, bytes.fromhex(c["message"])).digest()
                    sig = utils.encode_dss_signature(int(oc["r"], 16), int(oc["s"], 16))
                    try:
                        pub.verify(sig, dg, ec.ECDSA(utils.Prehashed(halg)))
                    except Exception:
                        ck.fail(f"ecdsa siggen tc {c['tcId']} does not verify")
        elif kind == "dsa_pqg":
            c1 = cs["1"]["1"]
            p, q = int(c1["p"], 16), int(c1["q"], 16)
            ck.eq("pq", (p.bit_length(), q.bit_length(), (p - 1) % q, is_prime(p), is_prime(q), len(c1["domainSeed"])),
                  (2048, 256, 0, True, True, 64))
            src = data["groups"][1]["tests"][0]
            p, q, g = int(src["p"], 16), int(src["q"], 16), int(cs["2"]["2"]["g"], 16)
            ck.eq("g order", (g > 1, pow(g, q, p)), (True, 1))
        elif kind == "dsa_keypair":
            og = cs["1"]["_group"]
            p, q, g = (int(og[k], 16) for k in "pqg")
            ck.eq("rfc5114 q", "%x" % q, "8cf83642a709a097b447997640129da299b1a47d1eb3750ba308b0fe64f5fbd3")
            for tc in ("1", "2"):
                x, y = int(cs["1"][tc]["x"], 16), int(cs["1"][tc]["y"], 16)
                ck.eq("dsa key", (0 < x < q, pow(g, x, p) == y), (True, True))
        elif kind == "kas_ecc_aft":
            from cryptography.hazmat.primitives.asymmetric import ec
            c = cs["1"]["1"]
            d = int(data["d"], 16)
            srv = ec.derive_private_key(d, ec.SECP256R1())
            peer = ec.EllipticCurvePublicNumbers(int(c["ephemeralPublicIutX"], 16), int(c["ephemeralPublicIutY"], 16),
                                                 ec.SECP256R1()).public_key()
            z = srv.exchange(ec.ECDH(), peer)
            ck.eq("kas ecc aft hashZ", c["hashZ"], hashlib.sha256(z).hexdigest().upper())
            ck.eq("coordinate width", len(c["ephemeralPublicIutX"]), 64)
        elif kind == "drbg_ctr":
            for g in data["groups"]:
                kl = {"AES-128": 16, "AES-192": 24, "AES-256": 32, "3KeyTDEA": 21}[g["mode"]]
                bl = 8 if kl == 21 else 16
                n = g["returnedBitsLen"] // 8
                for c in g["tests"]:
                    if g["derFunc"]:
                        dr = refimpl.CtrDrbgDf(kl, bl)
                        dr.instantiate(bytes.fromhex(c["entropyInput"]), bytes.fromhex(c["persoString"]),
                                       bytes.fromhex(c["nonce"]))
                    else:
                        dr = refimpl.CtrDrbg(kl, bl)
                        dr.instantiate(bytes.fromhex(c["entropyInput"]), bytes.fromhex(c["persoString"]))
                    gens = [o for o in c["otherInput"] if o["intendedUse"] == "generate"]
                    if g["predResistance"]:
                        for o in gens:
                            dr.reseed(bytes.fromhex(o["entropyInput"]), bytes.fromhex(o["additionalInput"]))
                            out = dr.generate(n)
                    else:
                        for o in c["otherInput"]:
                            if o["intendedUse"] == "reSeed":
                                dr.reseed(bytes.fromhex(o["entropyInput"]), bytes.fromhex(o["additionalInput"]))
                        for o in gens:
                            out = dr.generate(n, bytes.fromhex(o["additionalInput"]))
                    ck.eq(f"drbg tc {c['tcId']}", cs[str(g["tgId"])][str(c["tcId"])].get("returnedBits"), out.hex().upper())
        elif kind in ("ikev1", "ikev2"):
            for g in data["groups"]:
                h = PYHASH[g["hashAlg"]]
                for c in g["tests"]:
                    oc = cs[str(g["tgId"])][str(c["tcId"])]
                    b = lambda k: bytes.fromhex(c[k])
                    if kind == "ikev1":
                        psk = b("preSharedKey") if g["authenticationMethod"] == "psk" else None
                        ref = refimpl.ikev1(h, b("nInit"), b("nResp"), b("gxy"), b("ckyInit"), b("ckyResp"), psk)
                        names = ("sKeyId", "sKeyIdD", "sKeyIdA", "sKeyIdE")
                    else:
                        ref = refimpl.ikev2(h, b("nInit"), b("nResp"), b("gir"), b("girNew"), b("spiInit"), b("spiResp"),
                                            (g["derivedKeyingMaterialLength"] + 7) // 8)
                        names = ("sKeySeed", "derivedKeyingMaterial", "derivedKeyingMaterialChild",
                                 "derivedKeyingMaterialDh", "sKeySeedReKey")
                    for nm, v in zip(names, ref):
                        ck.eq(f"{kind} tc {c['tcId']} {nm}", oc.get(nm), v.hex().upper())
    return ck


def check_rng(outdir, ck):
    expect = json.load(open(os.path.join(outdir, "expect.json")))
    for e in expect:
        got = [l.split("=", 1)[1].strip() for l in open(os.path.join(outdir, e["resp"])) if l.startswith("X =")]
        want = [refimpl.fips186_rng(b // 8, bytes.fromhex(k), bytes.fromhex(s), e["data"]["calls"], e["data"]["buf"]).hex()
                for b, k, s in e["data"]["cases"]]
        ck.eq(e["resp"], got, want)


def is_prime(n):
    if n < 2:
        return False
    for p in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37):
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41):
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("prepare", "check") or sys.argv[2] not in FAMILIES:
        print(__doc__)
        return 2
    cmd, family, outdir = sys.argv[1:]
    if cmd == "prepare":
        os.makedirs(outdir, exist_ok=True)
        job = Job(outdir)
        FAMILIES[family](job)
        job.save()
        return 0
    if family == "rng":
        ck = Checker(outdir)
        check_rng(outdir, ck)
    else:
        ck = check(family, outdir)
    print(f"{family}: {len(ck.errors)} mismatches")
    return 1 if ck.errors else 0


if __name__ == "__main__":
    sys.exit(main())
