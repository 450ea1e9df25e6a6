-- Dissector of the version-2 tunnel header and the 24-byte control header behind it, for
-- tshark: tshark -X lua_script:tests/wireshark/tunnel_v2.lua (the UDP port comes from the
-- environment variable QN_TUNNEL_PORT, 4790 when unset). Multi-byte fields are big-endian.
local qnc = Proto("qnc2", "Tunnel protocol version 2")

local next_headers = {
    [0] = "none", [1] = "payload", [2] = "payload (ESP)", [4] = "payload (encrypted)", [17] = "packet id",
    [18] = "parameter extension", [33] = "link request", [34] = "link reply", [35] = "link dummy request",
    [36] = "link dummy reply", [49] = "probe request", [50] = "probe reply", [51] = "path-change request",
    [52] = "path-change reply", [65] = "keepalive", [67] = "IKE message",
}

local f = qnc.fields
f.version = ProtoField.uint8("qnc.version", "Version", base.DEC, nil, 0xE0)
f.direction = ProtoField.uint8("qnc.direction", "Passive end", base.DEC, nil, 0x10)
f.hdrlen = ProtoField.uint8("qnc.hdrlen", "Header chain length (words)", base.DEC)
f.hashidx = ProtoField.uint8("qnc.hashidx", "Hash index", base.DEC)
f.nexthdr = ProtoField.uint8("qnc.nexthdr", "Next header", base.DEC, next_headers)
f.linkid = ProtoField.uint24("qnc.linkid", "Link id", base.DEC)
f.connid = ProtoField.uint32("qnc.connid", "Connection id", base.HEX)
f.netid = ProtoField.uint32("qnc.netid", "Net id", base.DEC, nil, 0xFF000000)
f.vni = ProtoField.uint32("qnc.vni", "Vni", base.DEC, nil, 0x00E00000)
f.label = ProtoField.uint32("qnc.label", "Label", base.DEC, nil, 0x001FFFFF)
f.seq = ProtoField.uint8("qnc.ctrl.seq", "Sequence", base.DEC, nil, 0xE0)
f.flags = ProtoField.uint8("qnc.ctrl.flags", "Flags", base.HEX)
f.mtu = ProtoField.uint16("qnc.ctrl.mtu", "MTU", base.DEC)
f.pkts = ProtoField.uint32("qnc.ctrl.pkts", "Packets sent", base.DEC)
f.curloss = ProtoField.uint16("qnc.ctrl.curloss", "Current loss (1/8000)", base.DEC)
f.smoothloss = ProtoField.uint16("qnc.ctrl.smoothloss", "Smoothed loss (1/8000)", base.DEC)
f.ts = ProtoField.uint64("qnc.ctrl.ts", "Time stamp", base.DEC)

local control = { [33] = true, [34] = true, [35] = true, [36] = true, [65] = true }

function qnc.dissector(buf, pinfo, tree)
    if buf:len() < 12 then
        return 0
    end
    pinfo.cols.protocol = "QNC2"
    local t = tree:add(qnc, buf(0, 12))
    t:add(f.version, buf(0, 1))
    t:add(f.direction, buf(0, 1))
    t:add(f.hdrlen, buf(1, 1))
    t:add(f.hashidx, buf(3, 1))
    t:add(f.nexthdr, buf(4, 1))
    t:add(f.linkid, buf(5, 3))
    local id = t:add(f.connid, buf(8, 4))
    id:add(f.netid, buf(8, 4))
    id:add(f.vni, buf(8, 4))
    id:add(f.label, buf(8, 4))
    local nh = buf(4, 1):uint()
    pinfo.cols.info = next_headers[nh] or ("next header " .. nh)
    if control[nh] and buf:len() >= 36 then
        local c = t:add(buf(12, 24), "Control header")
        c:add(f.seq, buf(12, 1))
        c:add(f.flags, buf(13, 1))
        c:add(f.mtu, buf(14, 2))
        c:add(f.pkts, buf(16, 4))
        c:add(f.curloss, buf(20, 2))
        c:add(f.smoothloss, buf(22, 2))
        c:add(f.ts, buf(28, 8))
    end
    return buf:len()
end

local port = tonumber(os.getenv("QN_TUNNEL_PORT") or "4790")
DissectorTable.get("udp.port"):add(port, qnc)
