"""Writes, with the protobuf runtime, the JSON of a GetAssetResponse as a newer cloud would:
the Asset of the build's schema (the descriptor set named by the first argument) with fields
that the schema lacks, on the answer and on the file, a text-extraction status that the schema
does not declare (written by name) and a review status that neither declares (written by
number)."""
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

FIELD = descriptor_pb2.FieldDescriptorProto

with open(sys.argv[1], "rb") as f:
    files = descriptor_pb2.FileDescriptorSet.FromString(f.read())

for file in files.file:
    if file.name == "ostrel/v1/document.proto":
        for enum in file.enum_type:
            if enum.name == "OcrJobStatus":
                enum.value.add(name="OCR_JOB_STATUS_ARCHIVED", number=7)
    if file.name != "ostrel/v1/asset.proto":
        continue
    for message in file.message_type:
        if message.name == "Asset":
            message.field.add(name="checksum", number=40, type=FIELD.TYPE_STRING,
                              label=FIELD.LABEL_OPTIONAL, json_name="checksum")
            message.field.add(name="labels_seen", number=41, type=FIELD.TYPE_INT64,
                              label=FIELD.LABEL_REPEATED, json_name="labelsSeen")
            message.field.add(name="scanned_at", number=42, type=FIELD.TYPE_MESSAGE,
                              type_name=".google.protobuf.Timestamp",
                              label=FIELD.LABEL_OPTIONAL, json_name="scannedAt")
        if message.name == "GetAssetResponse":
            message.field.add(name="upload_session", number=9, type=FIELD.TYPE_MESSAGE,
                              type_name=".ostrel.v1.Asset", label=FIELD.LABEL_OPTIONAL,
                              json_name="uploadSession")

pool = descriptor_pool.DescriptorPool()
for file in files.file:
    pool.Add(file)
response_class = message_factory.MessageFactory(pool).GetPrototype(
    pool.FindMessageTypeByName("ostrel.v1.GetAssetResponse"))

answer = response_class()
asset = answer.asset
asset.id = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a"
asset.dataset_id = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"
asset.name = "scan 1.pdf"
asset.mime_type = "application/pdf"
asset.url = "https://files.example.com/d/scan-1.pdf?sig=a%2Bb"
asset.uploaded_at.FromJsonString("2025-03-04T05:06:07.250Z")
asset.size_bytes = 5000000000
asset.page_count = 12
asset.text_extraction_status = 7
asset.review_status = 9
asset.width = 640
asset.checksum = "sha256:00ff"
asset.labels_seen.extend([1, 9007199254740993])
asset.scanned_at.FromJsonString("2025-03-04T05:06:08Z")
answer.upload_session.id = "session-1"
sys.stdout.write(json_format.MessageToJson(answer))
